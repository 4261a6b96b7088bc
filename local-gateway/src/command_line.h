// The local gateway's command line: where it listens, where it keeps its
// data, the API key every request must carry, and the log level. Parsed once
// at start-up; the result is a plain value.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace tarnwick::local_gateway {

inline constexpr char kApiKeyEnv[] = "TARNWICK_API_KEY";

struct Options {
  std::string host = "127.0.0.1";  // without the brackets of an IPv6 literal
  int port = 8787;                 // 0: any free port
  std::string data_dir = "./tarnwick-local-data";
  std::string api_key;
  std::string log_level = "info";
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
