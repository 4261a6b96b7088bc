// Settings of the process: the command line / environment record `Cli`, the
// normalised endpoint pair `EndpointConfig`, and the `.env` loader. Parsing
// happens once at start-up on the main thread; the results are then read-only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::config {

struct Cli {
  std::optional<std::string> table_endpoint;
  std::optional<std::string> storage_endpoint;
  std::string api_key;
  std::string log_level = "info";
  bool verify_ssl = true;
};

// Outcome of parsing: either settings to run with, or an exit status after
// help/version (0) or a usage error (2) has already been printed.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_code = 0;
};

// Parses argv with environment fall-backs. Help and version go to stdout,
// usage errors to stderr; neither logs.
ParseOutcome ParseCli(int argc, const char* const* argv);

// Loads the first `.env` in `start_dir` or its nearest parent that has one.
// Variables already set are kept. Every failure is silent.
void LoadDotEnv(const std::string& start_dir);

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
