/*
 * Feeds made-up arguments and environment variables to the command-line parser inside the test
 * process and checks either the resulting options or the exit code and error text. Three of the
 * tests go through the Parse helper; the last calls the address functions directly. The tests that
 * parse share the process environment, so order matters: a ScopedEnv has to be declared before the
 * Parse call that should see it, and one declared halfway through a test affects just the calls
 * after it. Each of these tests sets the API key first, so a missing key cannot be the cause of a
 * refusal.
 */
#include "command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "scoped_env.h"

namespace tarnwick::local_gateway {
namespace {

ParseOutcome Parse(std::vector<const char*> args, std::string* err_text = nullptr) {
  // The program name has to come first, as in a real argv: Parse({}) passes an argc of 1, and a
  // test's first option sits at index 1.
  args.insert(args.begin(), "tarnwick-local-gateway");
  std::ostringstream out, err;
  ParseOutcome outcome = ParseCommandLine(static_cast<int>(args.size()), args.data(), out, err);
  // Copied on success as well as failure; callers that expect success leave the pointer null.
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
  EXPECT_EQ(outcome.options->max_connections, 1024);
  EXPECT_EQ(outcome.options->head_timeout_seconds, 30);
  EXPECT_EQ(outcome.options->idle_timeout_seconds, 60);
  EXPECT_EQ(outcome.options->statement_timeout_seconds, 30);
  EXPECT_EQ(outcome.options->worker_threads, 8);

  // The command line wins over the environment.
  const auto given = Parse({"--api-key", "from-cli", "--listen", "[::1]:0", "--data-dir", "d"});
  ASSERT_TRUE(given.options);
  EXPECT_EQ(given.options->api_key, "from-cli");
  EXPECT_EQ(given.options->host, "::1");
  EXPECT_EQ(given.options->port, 0);
  EXPECT_EQ(given.options->data_dir, "d");
}

TEST(CommandLineTest, LimitsFromTheEnvironmentOrTheCommandLine) {
  testing::ScopedEnv key(kApiKeyEnv, "k");
  testing::ScopedEnv listen(kListenEnv, "127.0.0.1:9000");
  testing::ScopedEnv connections(kMaxConnectionsEnv, "10");
  testing::ScopedEnv head(kHeadTimeoutEnv, "5");
  testing::ScopedEnv idle(kIdleTimeoutEnv, "6");
  testing::ScopedEnv statement(kStatementTimeoutEnv, "7");
  testing::ScopedEnv workers(kWorkersEnv, "3");
  const auto from_env = Parse({});
  ASSERT_TRUE(from_env.options);
  EXPECT_EQ(from_env.options->port, 9000);
  EXPECT_EQ(from_env.options->max_connections, 10);
  EXPECT_EQ(from_env.options->head_timeout_seconds, 5);
  EXPECT_EQ(from_env.options->idle_timeout_seconds, 6);
  EXPECT_EQ(from_env.options->statement_timeout_seconds, 7);
  EXPECT_EQ(from_env.options->worker_threads, 3);

  // The environment still holds 7 and 10 for these two limits, so 120 and 2 show that an option
  // overrides its variable.
  const auto given = Parse({"--statement-timeout", "120", "--max-connections", "2"});
  ASSERT_TRUE(given.options);
  EXPECT_EQ(given.options->statement_timeout_seconds, 120);
  EXPECT_EQ(given.options->max_connections, 2);

  // The first element spells out its type so that the braced list has an element type to deduce;
  // the rest convert to it. Zero, a word and a negative number each have to be refused.
  for (const std::vector<const char*>& bad : {std::vector<const char*>{"--statement-timeout", "0"},
                                              {"--workers", "0"},
                                              {"--head-timeout", "soon"},
                                              {"--max-connections", "-1"}}) {
    std::string err;
    const auto outcome = Parse(bad, &err);
    EXPECT_FALSE(outcome.options) << bad[0];
    EXPECT_EQ(outcome.exit_code, 2) << bad[0];
    // bad[0] is the option's name, so the message has to say which option was wrong.
    EXPECT_THAT(err, ::testing::HasSubstr(bad[0])) << err;
  }
}

TEST(CommandLineTest, AnEmbeddingEndpointInsteadOfTheLocalEmbedding) {
  testing::ScopedEnv key(kApiKeyEnv, "k");
  // Parsed before the embedding variables below are set, so these expectations cover the defaults.
  const auto local = Parse({});
  ASSERT_TRUE(local.options);
  EXPECT_EQ(local.options->embedding_url, "");
  EXPECT_EQ(local.options->embedding_model, "");
  EXPECT_EQ(local.options->embedding_timeout_seconds, 120);
  EXPECT_EQ(local.options->embedding_batch, 64);
  EXPECT_FALSE(local.options->reembed);
  EXPECT_EQ(local.options->approximate_from_rows, -1);

  testing::ScopedEnv secret(kEmbeddingKeyEnv, "model-secret");
  testing::ScopedEnv model(kEmbeddingModelEnv, "nomic-embed-text");
  testing::ScopedEnv timeout(kEmbeddingTimeoutEnv, "9");
  // The URL comes from an option and the model from the environment: the pair may be completed
  // from two sources.
  const auto given = Parse({"--embedding-url", "http://127.0.0.1:11434/v1", "--embedding-batch",
                            "16", "--reembed", "--approximate-from-rows", "100000"});
  ASSERT_TRUE(given.options);
  EXPECT_EQ(given.options->embedding_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(given.options->embedding_model, "nomic-embed-text");
  EXPECT_EQ(given.options->embedding_key, "model-secret");
  EXPECT_EQ(given.options->embedding_timeout_seconds, 9);
  EXPECT_EQ(given.options->embedding_batch, 16);
  EXPECT_TRUE(given.options->reembed);
  EXPECT_EQ(given.options->approximate_from_rows, 100000);

  // The model variable is still set here. The first case therefore has a model and fails on the
  // URL's missing scheme, while the second needs an explicit empty model to override the variable
  // and leave the URL alone. -2 is just below -1, the lowest value with a meaning.
  const std::pair<std::vector<const char*>, std::string> kRefused[] = {
      {{"--embedding-url", "127.0.0.1:8080"}, "must start with http:// or https://"},
      {{"--embedding-url", "http://127.0.0.1:8080", "--embedding-model", ""},
       "--embedding-url and --embedding-model go together"},
      {{"--embedding-url", "http://127.0.0.1:8080", "--embedding-batch", "0"}, "--embedding-batch"},
      {{"--approximate-from-rows", "-2"}, "--approximate-from-rows"},
  };
  for (const auto& [args, why] : kRefused) {
    std::string err;
    const auto outcome = Parse(args, &err);
    EXPECT_FALSE(outcome.options) << args[1];
    EXPECT_EQ(outcome.exit_code, 2) << args[1];
    EXPECT_THAT(err, ::testing::HasSubstr(why)) << err;
    // The endpoint's key is still in the environment during each refusal, so this would catch an
    // error message that printed it.
    EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("model-secret")));
  }
}

TEST(CommandLineTest, ListenAddressForms) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, int>> parsed;
  };
  // Ports run from 0 to 65535, so 65536 is the first one refused. "host:8o" ends in a letter,
  // which must not be read as port 8. "::1:80" is refused because without brackets the host's
  // colons cannot be told from the port's.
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
  // Comparing optionals checks host and port together, and a refused text equals nullopt.
  for (const auto& c : cases) EXPECT_EQ(ParseListenAddress(c.text), c.parsed) << c.text;
  // The port is written even when it is 80, the default for http.
  EXPECT_EQ(BaseUrl("::1", 80), "http://[::1]:80");
  EXPECT_EQ(BaseUrl("127.0.0.1", 40213), "http://127.0.0.1:40213");
}

}  // namespace
}  // namespace tarnwick::local_gateway
