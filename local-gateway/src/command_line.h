// The local gateway's command line: where it listens, where it keeps its
// data, the API key every request must carry, the log level, the limits
// that keep one client from taking the gateway for itself, and the embedding
// model to use instead of the built-in one. Each option but the log level, the
// data directory and --reembed has an environment variable too; the
// embedding endpoint's key comes from the environment only.
// Parsed once at start-up; the result is a plain value.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace tarnwick::local_gateway {

inline constexpr char kApiKeyEnv[] = "TARNWICK_API_KEY";
inline constexpr char kListenEnv[] = "TARNWICK_GATEWAY_LISTEN";
inline constexpr char kMaxConnectionsEnv[] = "TARNWICK_GATEWAY_MAX_CONNECTIONS";
inline constexpr char kHeadTimeoutEnv[] = "TARNWICK_GATEWAY_HEAD_TIMEOUT";
inline constexpr char kIdleTimeoutEnv[] = "TARNWICK_GATEWAY_IDLE_TIMEOUT";
inline constexpr char kStatementTimeoutEnv[] = "TARNWICK_GATEWAY_STATEMENT_TIMEOUT";
inline constexpr char kWorkersEnv[] = "TARNWICK_GATEWAY_WORKERS";
inline constexpr char kEmbeddingUrlEnv[] = "TARNWICK_GATEWAY_EMBEDDING_URL";
inline constexpr char kEmbeddingModelEnv[] = "TARNWICK_GATEWAY_EMBEDDING_MODEL";
inline constexpr char kEmbeddingKeyEnv[] = "TARNWICK_GATEWAY_EMBEDDING_KEY";
inline constexpr char kEmbeddingTimeoutEnv[] = "TARNWICK_GATEWAY_EMBEDDING_TIMEOUT";
inline constexpr char kEmbeddingBatchEnv[] = "TARNWICK_GATEWAY_EMBEDDING_BATCH";
inline constexpr char kApproximateFromRowsEnv[] = "TARNWICK_GATEWAY_APPROXIMATE_FROM_ROWS";

struct Options {
  std::string host = "127.0.0.1";  // without the brackets of an IPv6 literal
  int port = 8787;                 // 0: any free port
  std::string data_dir = "./tarnwick-local-data";
  std::string api_key;
  std::string log_level = "info";
  int max_connections = 1024;
  int head_timeout_seconds = 30;       // from connecting, or the previous answer, to a whole head
  int idle_timeout_seconds = 60;       // nothing moves on a connection
  int statement_timeout_seconds = 30;  // one TABLE request's statements
  int worker_threads = 8;              // run the routes
  // An embedding endpoint: both empty for the built-in local embedding.
  std::string embedding_url;
  std::string embedding_model;
  std::string embedding_key;            // from the environment; never printed
  int embedding_timeout_seconds = 120;  // one request to the endpoint
  int embedding_batch = 64;             // texts per request
  bool reembed = false;                 // compute every dense vector again at start
  // Live rows from which dense search goes through the approximate graph; 0: always
  // exact; -1: a model's vectors from 600,000 rows, the built-in embedding's never.
  std::int64_t approximate_from_rows = -1;
};

struct ParseOutcome {
  std::optional<Options> options;  // absent: exit now with `exit_code`
  int exit_code = 0;               // 0 after --help or --version, 2 on a usage error
};

// Help and version go to `out`, usage errors to `err`.
ParseOutcome ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                              std::ostream& err);

// "HOST:PORT" with an optional bracketed IPv6 host ("[::1]:0"). Returns the
// host without brackets and the port, or nothing when the text is not that.
std::optional<std::pair<std::string, int>> ParseListenAddress(const std::string& text);

// The base URL clients use: "http://HOST:PORT", brackets restored for IPv6.
std::string BaseUrl(const std::string& host, int port);

}  // namespace tarnwick::local_gateway
