#include "command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "scoped_env.h"

namespace tarnwick::local_gateway {
namespace {

ParseOutcome Parse(std::vector<const char*> args, std::string* err_text = nullptr) {
  args.insert(args.begin(), "tarnwick-local-gateway");
  std::ostringstream out, err;
  ParseOutcome outcome = ParseCommandLine(static_cast<int>(args.size()), args.data(), out, err);
  if (err_text) *err_text = err.str();
  return outcome;
}

TEST(CommandLineTest, DefaultsAndTheKeyFromTheEnvironment) {
  testing::ScopedEnv key(kApiKeyEnv, "from-env");
  const auto outcome = Parse({});
  ASSERT_TRUE(outcome.options);
  EXPECT_EQ(outcome.options->host, "127.0.0.1");
  EXPECT_EQ(outcome.options->port, 8787);
  EXPECT_EQ(outcome.options->data_dir, "./tarnwick-local-data");
  EXPECT_EQ(outcome.options->api_key, "from-env");
  EXPECT_EQ(outcome.options->log_level, "info");

  // The command line wins over the environment.
  const auto given = Parse({"--api-key", "from-cli", "--listen", "[::1]:0", "--data-dir", "d"});
  ASSERT_TRUE(given.options);
  EXPECT_EQ(given.options->api_key, "from-cli");
  EXPECT_EQ(given.options->host, "::1");
  EXPECT_EQ(given.options->port, 0);
  EXPECT_EQ(given.options->data_dir, "d");
}

TEST(CommandLineTest, ListenAddressForms) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, int>> parsed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8787", std::pair<std::string, int>{"127.0.0.1", 8787}},
      {"localhost:0", std::pair<std::string, int>{"localhost", 0}},
      {"[::1]:65535", std::pair<std::string, int>{"::1", 65535}},
      {"127.0.0.1", std::nullopt},
      {":80", std::nullopt},
      {"host:", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:8o", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseListenAddress(c.text), c.parsed) << c.text;
  EXPECT_EQ(BaseUrl("::1", 80), "http://[::1]:80");
  EXPECT_EQ(BaseUrl("127.0.0.1", 40213), "http://127.0.0.1:40213");
}

}  // namespace
}  // namespace tarnwick::local_gateway
