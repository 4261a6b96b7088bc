/*
 * Runs a table of endpoint pairs through EndpointConfig::New and checks the stored URLs and the
 * labels of those configured.
 */
#include "config/endpoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::config {
namespace {

// nullopt and "" are different expectations here: "/" is stripped to "" and is still labelled
// TABLE, whereas nullopt gives no label.
struct EndpointCase {
  std::optional<std::string> table, storage;
  std::optional<std::string> want_table, want_storage;
  std::vector<std::string> labels;
};

TEST(EndpointConfigTest, StripsEveryTrailingSlashAndKeepsEmptyAsConfigured) {
  const EndpointCase cases[] = {
      {"https://gw/table///", std::nullopt, "https://gw/table", std::nullopt, {"TABLE"}},
      {"/", std::nullopt, "", std::nullopt, {"TABLE"}},
      {"", std::nullopt, "", std::nullopt, {"TABLE"}},
      {std::nullopt, "https://gw/s/", std::nullopt, "https://gw/s", {"STORAGE"}},
      {"https://a", "https://b", "https://a", "https://b", {"TABLE", "STORAGE"}},
      // Only slashes go: white space and inner slashes stay.
      {" https://a//b/ ", "x/ /", " https://a//b/ ", "x/ ", {"TABLE", "STORAGE"}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const EndpointCase& c : cases) {
    const EndpointConfig config = EndpointConfig::New(c.table, c.storage);
    EXPECT_EQ(config.table, c.want_table);
    EXPECT_EQ(config.storage, c.want_storage);
    // Compared as a list, so the order TABLE before STORAGE is checked as well.
    EXPECT_EQ(config.ConfiguredEndpoints(), c.labels);
  }
}

}  // namespace
}  // namespace tarnwick::config
