// Settings of the process: the command line / environment record `Cli`, the
// normalised endpoint pair `EndpointConfig`, and the `.env` loader. Parsing
// happens once at start-up on the main thread; the results are then read-only.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::config {

struct Cli {
  std::optional<std::string> table_endpoint;
  std::optional<std::string> storage_endpoint;
  std::string api_key;
  std::string log_level = "info";
  bool verify_ssl = true;
  // Leaves out the tools that change data at the gateway.
  bool read_only = false;
};

// Outcome of parsing: either settings to run with, or an exit status after
// help/version (0) or a usage error (2) has already been printed.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

// Parses argv with environment fall-backs. Help and version go to stdout,
// usage errors to stderr; neither logs. Never exits: the caller returns
// `exit_code` when `cli` is empty.
//
// An environment variable that is set but empty counts as given (an empty
// TARNWICK_TABLE_ENDPOINT configures an empty TABLE base URL); only an unset
// variable falls through to the default. TARNWICK_VERIFY_SSL is read only when
// --verify-ssl is absent and must then be exactly "true" or "false"; it is not
// examined when help or version is asked for. TARNWICK_READ_ONLY follows the
// same rule against --read-only (the flag switches the mode on; only the
// variable can say "false").
ParseOutcome ParseCli(int argc, const char* const* argv);
// Same, writing help/version to `out` and usage errors to `err`.
ParseOutcome ParseCli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The help screen printed by -h/--help.
std::string HelpText();

// Parses `.env` content into (name, value) pairs in file order. Accepted:
// `NAME=value`, `export NAME=value`, `#` comment lines, blank lines,
// 'single-quoted' (literal) and "double-quoted" values (escapes \n \r \t
// \" \\ \$; both quote forms may span lines), and unquoted values, which lose
// a trailing ` # comment` and surrounding white space. A malformed line is
// skipped on its own and parsing goes on with the next line.
std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view content);

// Loads the first `.env` in `start_dir` or its nearest parent that has one.
// Variables already set are kept. Every failure is silent. Returns the path of
// the file that was read, if any.
std::optional<std::string> LoadDotEnv(const std::string& start_dir);

// Removes every trailing '/' and nothing else.
std::string StripTrailingSlashes(std::string url);

struct EndpointConfig {
  std::optional<std::string> table;
  std::optional<std::string> storage;

  static EndpointConfig New(std::optional<std::string> table_endpoint,
                            std::optional<std::string> storage_endpoint);
  // "TABLE" then "STORAGE", for those present.
  std::vector<std::string> ConfiguredEndpoints() const;
};

}  // namespace tarnwick::config
