// The settings record the process runs with, whichever source each value came
// from (command line, environment, `.env`). Filled once at start-up on the
// main thread; read-only afterwards.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarnwick::config {

struct Cli {
  std::optional<std::string> table_endpoint;
  std::optional<std::string> storage_endpoint;
  std::string api_key;
  std::string log_level = "info";
  bool verify_ssl = true;
  // Leaves out the tools that change data at the gateway.
  bool read_only = false;
  // Tool calls that run at once; input waits unread while this many run.
  std::size_t max_calls_in_flight = 512;
};

}  // namespace tarnwick::config
