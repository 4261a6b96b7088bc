/*
 * Normalises the two optional endpoint URLs and names those that are configured. An absent value
 * stays absent, while "/" becomes an empty string that still counts as configured.
 */
#include "config/endpoints.h"

#include <utility>

namespace tarnwick::config {

// The empty check has to come before back(), which is undefined on an empty string; "///" does
// shrink to nothing.
std::string StripTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

EndpointConfig EndpointConfig::New(std::optional<std::string> table_endpoint,
                                   std::optional<std::string> storage_endpoint) {
  EndpointConfig config;
  if (table_endpoint) config.table = StripTrailingSlashes(std::move(*table_endpoint));
  if (storage_endpoint) config.storage = StripTrailingSlashes(std::move(*storage_endpoint));
  return config;
}

std::vector<std::string> EndpointConfig::ConfiguredEndpoints() const {
  std::vector<std::string> labels;
  if (table) labels.emplace_back("TABLE");
  if (storage) labels.emplace_back("STORAGE");
  return labels;
}

}  // namespace tarnwick::config
