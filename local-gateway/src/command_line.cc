/*
 * Turns the arguments and environment variables into one checked set of options, or into an exit
 * status when the process should stop. ParseCommandLine lets CLI11 fill the options and check
 * single values, then applies the rules CLI11 was not given: the address form, empty texts, and
 * settings that belong together. ParseListenAddress splits the address for it, while BaseUrl goes
 * the other way, from host and port to a URL. Help and version text go to `out`, errors to `err`;
 * nothing here ends the process itself.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <utility>

#include "embedding_endpoint.h"

namespace tarnwick::local_gateway {

std::optional<std::pair<std::string, int>> ParseListenAddress(const std::string& text) {
  std::string host;
  std::string port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The length is tested before the character behind the bracket is read: in "[::1]" the bracket
    // is at 4 and the size is 5, so it is refused there.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // An unbracketed IPv6 address cannot be told apart from its port.
    if (host.find(':') != std::string::npos) return std::nullopt;
  }
  // At most five digits keeps the sum below at 99999 or less, so `port` cannot overflow before the
  // range check. Leading zeros count: "00080" is port 80, "000080" is refused.
  if (host.empty() || port_text.empty() || port_text.size() > 5) return std::nullopt;
  int port = 0;
  // Digits only, so signs and spaces, which the standard conversions would let through, are
  // refused.
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return std::pair{std::move(host), port};
}

std::string BaseUrl(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Three outcomes: options with status 0 mean run, no options with 0 mean help or version was
// printed, and no options with 2 mean the input was refused.
ParseOutcome ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                              std::ostream& err) {
  CLI::App app{
      "Local gateway: the TABLE and STORAGE endpoints of the Tarnwick API on one machine, "
      "for trying, developing and testing the MCP server.",
      "tarnwick-local-gateway"};
  app.set_version_flag("-V,--version", std::string("tarnwick-local-gateway ") + TARNWICK_VERSION);
  // Kept as text in a local because the options hold host and port separately; it is split after
  // parsing.
  std::string listen = "127.0.0.1:8787";
  // CLI11 writes into these fields through references while parsing, so the object must stay in
  // place until then. Its initial values are the defaults that `capture_default_str` shows in the
  // help.
  Options options;
  app.add_option("--listen", listen, "Address to listen on, HOST:PORT (port 0 picks a free port)")
      ->envname(kListenEnv)
      ->capture_default_str();
  app.add_option("--data-dir", options.data_dir,
                 "Directory holding the table database and the objects (created when missing)")
      ->capture_default_str();
  app.add_option("--api-key", options.api_key, "API key every request must carry")
      ->envname(kApiKeyEnv)
      ->required();
  app.add_option("--log-level", options.log_level, "Log level on standard error")
      ->check(CLI::IsMember({"trace", "debug", "info", "warn", "error", "off"}))
      ->capture_default_str();

  app.add_option("--max-connections", options.max_connections,
                 "Connections open at once; further ones are closed as they arrive")
      ->envname(kMaxConnectionsEnv)
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str();
  app.add_option("--head-timeout", options.head_timeout_seconds,
                 "Seconds a client has to send a whole request head, from connecting or from its "
                 "previous answer (an idle kept-alive connection is closed then)")
      ->envname(kHeadTimeoutEnv)
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  app.add_option("--idle-timeout", options.idle_timeout_seconds,
                 "Seconds a connection may stay without any traffic (mid-body, for one)")
      ->envname(kIdleTimeoutEnv)
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  app.add_option("--statement-timeout", options.statement_timeout_seconds,
                 "Seconds one TABLE request's statements may run before they are stopped")
      ->envname(kStatementTimeoutEnv)
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  app.add_option("--workers", options.worker_threads,
                 "Threads that run requests (a TABLE request holds one while it runs)")
      ->envname(kWorkersEnv)
      ->check(CLI::Range(1, 256))
      ->capture_default_str();

  app.add_option("--embedding-url", options.embedding_url,
                 "Base URL of an OpenAI-compatible embedding server, with or without /v1 (e.g. "
                 "http://127.0.0.1:8080); dense vectors then come from its model instead of the "
                 "built-in local embedding. A key, if the server needs one, is read from " +
                     std::string(kEmbeddingKeyEnv))
      ->envname(kEmbeddingUrlEnv);
  app.add_option("--embedding-model", options.embedding_model,
                 "The model the embedding server is asked for (needs --embedding-url)")
      ->envname(kEmbeddingModelEnv);
  app.add_option("--embedding-timeout", options.embedding_timeout_seconds,
                 "Seconds one request to the embedding server may take")
      ->envname(kEmbeddingTimeoutEnv)
      ->check(CLI::Range(1, 86400))
      ->capture_default_str();
  app.add_option("--embedding-batch", options.embedding_batch,
                 "Texts sent to the embedding server in one request")
      ->envname(kEmbeddingBatchEnv)
      ->check(CLI::Range(1, 4096))
      ->capture_default_str();
  // Both bounds are written as std::int64_t because CLI::Range deduces a single type from the two.
  app.add_option("--approximate-from-rows", options.approximate_from_rows,
                 "Live rows from which a dense column is searched through an approximate "
                 "nearest-neighbour graph instead of being scanned whole (0: always scanned; "
                 "-1: a model's vectors from 600000 rows, the built-in embedding's always "
                 "scanned; the graph finds most, not all, of the exact top rows)")
      ->envname(kApproximateFromRowsEnv)
      ->check(CLI::Range(std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()))
      ->capture_default_str();
  app.add_flag("--reembed", options.reembed,
               "At start, compute every dense vector of the table again with the current "
               "embedding (after changing the model); rows and full-text indexes are kept");

  // Help and version requests are subclasses of ParseError in CLI11, so their handlers must come
  // first; otherwise asking for help would be reported as an error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    out.flush();
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << "\n";
    out.flush();
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n";
    return {std::nullopt, 2};
  }

  // Runs on the final text, whether it came from the option, the environment or the default.
  auto address = ParseListenAddress(listen);
  if (!address) {
    err << "error: --listen: expected HOST:PORT with a port from 0 to 65535, got '" << listen
        << "'\n";
    return {std::nullopt, 2};
  }
  options.host = std::move(address->first);
  options.port = address->second;
  // `required()` asks only that the option be given, not that it hold anything. With an empty key
  // no request could pass, since KeyMatches refuses two empty texts.
  if (options.api_key.empty()) {
    err << "error: --api-key must not be empty\n";
    return {std::nullopt, 2};
  }
  if (options.data_dir.empty()) {
    err << "error: --data-dir must not be empty\n";
    return {std::nullopt, 2};
  }
  // True when exactly one of the two is empty: a URL without a model, or a model without a URL.
  if (options.embedding_url.empty() != options.embedding_model.empty()) {
    err << "error: --embedding-url and --embedding-model go together: give both, or neither for "
           "the built-in local embedding\n";
    return {std::nullopt, 2};
  }
  if (!options.embedding_url.empty()) {
    // Called for its error alone, so that a bad URL stops the start; the options keep the base URL
    // as it was typed.
    if (auto url = EmbeddingsRequestUrl(options.embedding_url); !url) {
      err << "error: --embedding-url: " << url.error() << "\n";
      return {std::nullopt, 2};
    }
    // Looked up only when an embedding server is configured. The key has no option of its own,
    // which keeps it out of the process's argument list.
    if (const char* key = std::getenv(kEmbeddingKeyEnv); key != nullptr) {
      options.embedding_key = key;
    }
  }
  return {std::move(options), 0};
}

}  // namespace tarnwick::local_gateway
