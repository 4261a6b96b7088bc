// The normalised pair of gateway endpoints, `EndpointConfig`. A plain value;
// read-only once built.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::config {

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
