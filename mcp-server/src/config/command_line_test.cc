/*
 * Runs the command-line parser over tables of arguments and settings variables and checks the
 * settings, the exit status and the text on each stream. WithEnvironment first pins the settings
 * variables for a case, then Parse builds an argv, calls the stream overload of ParseCli and
 * collects what it printed. The guards that WithEnvironment returns have to outlive the Parse
 * call, because the parser falls back on the real process environment. Accepted input, usage
 * errors, version and help each have their own tests, and the printed help is also compared with
 * HelpText.
 */
#include "config/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "scoped_env.h"

namespace tarnwick::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A variable set by a case has to be listed here: WithEnvironment walks this list and looks each
// name up in the case's map, so a name missing from it would be ignored without an error, and a
// value inherited from the shell would reach the parser.
constexpr const char* kVars[] = {
    "TARNWICK_TABLE_ENDPOINT",     "TARNWICK_STORAGE_ENDPOINT", "TARNWICK_API_KEY",
    "TARNWICK_MCP_LOG_LEVEL",      "TARNWICK_VERIFY_SSL",       "TARNWICK_READ_ONLY",
    "TARNWICK_MAX_CALLS_IN_FLIGHT"};

using Environment = std::vector<std::unique_ptr<testing::ScopedEnv>>;

// Exactly `env` among the settings variables (the others unset) until the
// result goes away; then every variable is as it was before.
Environment WithEnvironment(const std::map<std::string, std::string>& env) {
  Environment guards;
  for (const char* name : kVars) {
    const auto it = env.find(name);
    // An absent name passes nullopt, which unsets the variable, while a name mapped to "" is set
    // to an empty value; the parser treats the two differently. The unique_ptr keeps each guard at
    // one address while the vector grows.
    guards.push_back(std::make_unique<testing::ScopedEnv>(
        name, it == env.end() ? std::nullopt : std::optional(it->second)));
  }
  return guards;
}

struct ParseRun {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

ParseRun Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tarnwick-mcp-server");
  // The pointers are collected only after the insert, which may move the strings, and args must
  // not change until ParseCli has returned. Unlike the argv of main, this one has no closing null
  // pointer, so the parser has to stop at argc.
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  ParseRun run{ParseCli(static_cast<int>(argv.size()), argv.data(), out, err), "", ""};
  run.out = out.str();
  run.err = err.str();
  return run;
}

// Input and expected settings for a successful parse. In table and storage, nullopt means not
// configured and "" means configured with an empty URL, and comparing optionals keeps the two
// apart. The other expected values are plain, since a default or a required key stands behind
// them.
struct AcceptCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> table;
  std::optional<std::string> storage;
  std::string api_key;
  std::string log_level;
  bool verify_ssl;
};

TEST(CommandLineTest, CommandLineBeatsEnvironmentBeatsDefault) {
  // Each expected value follows from option, then variable, then default. In the third case
  // TARNWICK_MCP_LOG_LEVEL is trace but --log-level=warn is given, so warn is expected; in the
  // first neither is there, so the log level is info.
  const AcceptCase cases[] = {
      {"env only, defaults apply",
       {},
       {{"TARNWICK_API_KEY", "k"}, {"TARNWICK_TABLE_ENDPOINT", "https://t"}},
       "https://t",
       std::nullopt,
       "k",
       "info",
       true},
      {"separate and joined values",
       {"--table-endpoint", "https://t/", "--storage-endpoint=https://s", "--api-key=k",
        "--log-level", "debug"},
       {},
       "https://t/",
       "https://s",
       "k",
       "debug",
       true},
      {"command line wins over every variable",
       {"--api-key", "cli-key", "--log-level=warn", "--table-endpoint", "cli-t"},
       {{"TARNWICK_API_KEY", "env-key"},
        {"TARNWICK_MCP_LOG_LEVEL", "trace"},
        {"TARNWICK_TABLE_ENDPOINT", "env-t"}},
       "cli-t",
       std::nullopt,
       "cli-key",
       "warn",
       true},
      {"any text is a log level",
       {"--api-key", "k", "--log-level", "tarnwick_mcp_server=debug,bogus"},
       {},
       std::nullopt,
       std::nullopt,
       "k",
       "tarnwick_mcp_server=debug,bogus",
       true},
      {"verification switched off only through the variable",
       {"--api-key", "k"},
       {{"TARNWICK_VERIFY_SSL", "false"}},
       std::nullopt,
       std::nullopt,
       "k",
       "info",
       false},
      {"variable true",
       {"--api-key", "k"},
       {{"TARNWICK_VERIFY_SSL", "true"}},
       std::nullopt,
       std::nullopt,
       "k",
       "info",
       true},
      {"flag wins over a false variable, and then the variable is not checked",
       {"--api-key", "k", "--verify-ssl"},
       {{"TARNWICK_VERIFY_SSL", "false"}},
       std::nullopt,
       std::nullopt,
       "k",
       "info",
       true},
      {"set-but-empty variables count as given",
       {"--api-key", "k"},
       {{"TARNWICK_TABLE_ENDPOINT", ""}, {"TARNWICK_MCP_LOG_LEVEL", ""}},
       "",
       std::nullopt,
       "k",
       "",
       true},
      {"an empty joined value is an empty value",
       {"--api-key=", "--table-endpoint="},
       {{"TARNWICK_API_KEY", "env-key"}},
       "",
       std::nullopt,
       "",
       "info",
       true},
      {"endpoint values are taken verbatim",
       {"--api-key", "k", "--storage-endpoint", " not a url// "},
       {},
       std::nullopt,
       " not a url// ",
       "k",
       "info",
       true},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A named local, since a temporary would be destroyed at the end of its statement and restore
    // the variables before Parse runs. Being inside the loop, it also undoes one case before the
    // next begins.
    const Environment env = WithEnvironment(c.env);
    const ParseRun run = Parse(c.args);
    // Fatal, because the next line dereferences cli; the captured usage error is shown as the
    // reason.
    ASSERT_TRUE(run.outcome.cli.has_value()) << run.err;
    const Cli& cli = *run.outcome.cli;
    EXPECT_EQ(cli.table_endpoint, c.table);
    EXPECT_EQ(cli.storage_endpoint, c.storage);
    EXPECT_EQ(cli.api_key, c.api_key);
    EXPECT_EQ(cli.log_level, c.log_level);
    EXPECT_EQ(cli.verify_ssl, c.verify_ssl);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

// Cases list just what bears on read-only mode. The last one pairs the flag with a value that
// would be a usage error alone, which shows that the variable is not examined once the flag is
// given.
TEST(CommandLineTest, ReadOnlyIsOffUnlessTheFlagOrExactlyTrue) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool read_only;
  } cases[] = {
      {"default", {}, {}, false},
      {"flag", {"--read-only"}, {}, true},
      {"variable true", {}, {{"TARNWICK_READ_ONLY", "true"}}, true},
      {"variable false", {}, {{"TARNWICK_READ_ONLY", "false"}}, false},
      {"flag wins over a false variable", {"--read-only"}, {{"TARNWICK_READ_ONLY", "false"}}, true},
      {"flag wins, and then the variable is not checked",
       {"--read-only"},
       {{"TARNWICK_READ_ONLY", "bogus"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Environment env = WithEnvironment(c.env);
    std::vector<std::string> args = c.args;
    // Without a key the parse would end in a usage error, so one is added to each case's
    // arguments.
    args.insert(args.end(), {"--api-key", "k"});
    const ParseRun run = Parse(args);
    ASSERT_TRUE(run.outcome.cli.has_value()) << run.err;
    EXPECT_EQ(run.outcome.cli->read_only, c.read_only);
    // No case touches TARNWICK_VERIFY_SSL, so this must keep its default; a mix-up of the two
    // switches would show here.
    EXPECT_TRUE(run.outcome.cli->verify_ssl);
  }
}

// Together with the 0 and 1000001 cases among the usage errors, this fixes the accepted range: 1
// and 1000000 are the outermost values that pass.
TEST(CommandLineTest, MaxCallsInFlightFromOptionElseVariableElse512) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::size_t max_calls;
  } cases[] = {
      {"default", {}, {}, 512},
      {"option", {"--max-calls-in-flight", "4"}, {}, 4},
      {"variable", {}, {{"TARNWICK_MAX_CALLS_IN_FLIGHT", "1"}}, 1},
      {"option wins over the variable",
       {"--max-calls-in-flight=2000"},
       {{"TARNWICK_MAX_CALLS_IN_FLIGHT", "7"}},
       2000},
      {"largest", {"--max-calls-in-flight", "1000000"}, {}, 1000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Environment env = WithEnvironment(c.env);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--api-key", "k"});
    const ParseRun run = Parse(args);
    ASSERT_TRUE(run.outcome.cli.has_value()) << run.err;
    EXPECT_EQ(run.outcome.cli->max_calls_in_flight, c.max_calls);
  }
}

// Input that must be refused. The problem text is matched as a substring, so the wording around it
// is left open.
struct RejectCase {
  const char* name;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  const char* problem;  // a piece of the message naming the problem
};

TEST(CommandLineTest, UsageErrorsExitTwoWithProblemUsageAndHint) {
  // Argument splitting decides several cases. In `--api-key= k` the joined value is empty and
  // complete, so k is left as a stray positional; in `--api-key --log-level debug` the option name
  // is not accepted as the key. The variable cases show that true and false must match in case and
  // that an empty variable is an error here, not a missing one.
  const RejectCase cases[] = {
      {"no api key anywhere", {"--table-endpoint", "t"}, {}, "--api-key"},
      {"unknown option", {"--api-key", "k", "--bogus"}, {}, "--bogus"},
      {"stray positional", {"--api-key", "k", "extra"}, {}, "extra"},
      {"option without value", {"--table-endpoint", "t", "--api-key"}, {}, "--api-key"},
      {"empty joined value does not take the next argument", {"--api-key=", "k"}, {}, "k"},
      {"value swallowed option", {"--api-key", "--log-level", "debug"}, {}, "--api-key"},
      {"flag given a value", {"--api-key", "k", "--verify-ssl=false"}, {}, "--verify-ssl"},
      {"flag given true", {"--api-key", "k", "--verify-ssl=true"}, {}, "--verify-ssl"},
      {"variable 0", {"--api-key", "k"}, {{"TARNWICK_VERIFY_SSL", "0"}}, "'0'"},
      {"variable no", {"--api-key", "k"}, {{"TARNWICK_VERIFY_SSL", "no"}}, "'no'"},
      {"variable False", {"--api-key", "k"}, {{"TARNWICK_VERIFY_SSL", "False"}}, "'False'"},
      {"variable empty", {"--api-key", "k"}, {{"TARNWICK_VERIFY_SSL", ""}}, "TARNWICK_VERIFY_SSL"},
      {"read-only flag given a value", {"--api-key", "k", "--read-only=false"}, {}, "--read-only"},
      {"read-only variable 1", {"--api-key", "k"}, {{"TARNWICK_READ_ONLY", "1"}}, "'1'"},
      {"read-only variable TRUE", {"--api-key", "k"}, {{"TARNWICK_READ_ONLY", "TRUE"}}, "'TRUE'"},
      {"read-only variable empty",
       {"--api-key", "k"},
       {{"TARNWICK_READ_ONLY", ""}},
       "TARNWICK_READ_ONLY"},
      {"no calls at once", {"--api-key", "k", "--max-calls-in-flight", "0"}, {}, "'0'"},
      {"calls past the limit",
       {"--api-key", "k", "--max-calls-in-flight", "1000001"},
       {},
       "from 1 to 1000000"},
      {"calls not a number",
       {"--api-key", "k"},
       {{"TARNWICK_MAX_CALLS_IN_FLIGHT", "-5"}},
       "'-5' for '--max-calls-in-flight' (from TARNWICK_MAX_CALLS_IN_FLIGHT)"},
      {"calls with a suffix", {"--api-key", "k", "--max-calls-in-flight", "8k"}, {}, "'8k'"},
      {"calls empty variable",
       {"--api-key", "k"},
       {{"TARNWICK_MAX_CALLS_IN_FLIGHT", ""}},
       "TARNWICK_MAX_CALLS_IN_FLIGHT"},
  };
  for (const RejectCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Environment env = WithEnvironment(c.env);
    const ParseRun run = Parse(c.args);
    EXPECT_FALSE(run.outcome.cli.has_value());
    EXPECT_EQ(run.outcome.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(c.problem));
    EXPECT_THAT(run.err, HasSubstr("Usage: tarnwick-mcp-server [OPTIONS] --api-key <API_KEY>"));
    EXPECT_THAT(run.err, HasSubstr("--help"));
  }
}

// The environment has no key and none is passed, so version must be answered without the required
// key.
TEST(CommandLineTest, VersionPrintsOneLineOnStdout) {
  const Environment env = WithEnvironment({});
  for (const char* flag : {"-V", "--version"}) {
    const ParseRun run = Parse({flag});
    EXPECT_FALSE(run.outcome.cli.has_value());
    EXPECT_EQ(run.outcome.exit_code, 0);
    EXPECT_EQ(run.out, "tarnwick-mcp-server 0.1.0\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLineTest, HelpListsOptionsInOrderAndWorksDespiteBadEnvironment) {
  // A bad verification variable and a missing key must not stand in the way
  // of help; the key's value must never be shown.
  const Environment env = WithEnvironment({{"TARNWICK_VERIFY_SSL", "maybe"},
                                           {"TARNWICK_READ_ONLY", "perhaps"},
                                           {"TARNWICK_API_KEY", "sk-very-secret"}});
  for (const char* flag : {"-h", "--help"}) {
    // The unknown option after the help flag would be a usage error by itself, so help has to win
    // over it.
    const ParseRun run = Parse({flag, "--bogus"});
    EXPECT_FALSE(run.outcome.cli.has_value());
    EXPECT_EQ(run.outcome.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, HelpText());
  }
  // HelpText is called while the guard still holds the key variable, so a screen that printed
  // current values would contain the key.
  const std::string help = HelpText();
  EXPECT_THAT(help, Not(HasSubstr("sk-very-secret")));
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(help.rfind("MCP Server for Tarnwick API Gateway\n", 0), 0u);
  // Pieces that must appear in this order with anything between them. Neighbouring literals
  // without a comma join into one piece, so a long description is matched across its source line
  // breaks.
  const std::vector<std::string> in_order = {
      "--table-endpoint <TABLE_ENDPOINT>",
      "TABLE_V2 API endpoint URL (for vector search, data operations) If not provided, search "
      "tool will not be available",
      "TARNWICK_TABLE_ENDPOINT",
      "--storage-endpoint <STORAGE_ENDPOINT>",
      "STORAGE API endpoint URL (for file upload/download) If not provided, upload_object tool "
      "will not be available",
      "TARNWICK_STORAGE_ENDPOINT",
      "--api-key <API_KEY>",
      "Tarnwick API key (shared across all endpoints)",
      "TARNWICK_API_KEY",
      "--log-level <LOG_LEVEL>",
      "Log level (trace, debug, info, warn, error)",
      "TARNWICK_MCP_LOG_LEVEL",
      "[default: info]",
      "--verify-ssl",
      "Enable TLS certificate verification (default: true for production) Set to false for "
      "development environments with self-signed certificates",
      "TARNWICK_VERIFY_SSL",
      "[default: true]",
      "--read-only",
      "Register only the tools that do not change data at the gateway",
      "TARNWICK_READ_ONLY",
      "[default: false]",
      "--max-calls-in-flight <MAX_CALLS_IN_FLIGHT>",
      "Tool calls that run at once",
      "TARNWICK_MAX_CALLS_IN_FLIGHT",
      "[default: 512]",
      "--help",
      "--version",
      "TARNWICK_TEMP_DIR",
      "[default: /tmp/tarnwick-temp-files]",
      "first .env file in the working directory or its nearest parent",
      "not overridden",
  };
  // The footer points at the settings that have no option and at the .env rule.
  EXPECT_TRUE(help.ends_with(
      "  -V, --version\n          Print version\n\n"
      "Environment:\n"
      "      TARNWICK_TEMP_DIR\n"
      "          Agent temp directory: downloads are written and uploads read only below it "
      "[default: /tmp/tarnwick-temp-files]\n\n"
      "Each setting comes from its option, else its variable, else its default. At start the "
      "first .env file in the working directory or its nearest parent is loaded; a variable "
      "already set in the environment is not overridden.\n"))
      << help;
  // Each search starts where the last match ended: if `--verify-ssl`, 12 characters, is found at
  // 100, the next search begins at 112. A piece that occurs only earlier therefore counts as
  // missing, even though the text is in the help.
  size_t at = 0;
  for (const std::string& piece : in_order) {
    const size_t found = help.find(piece, at);
    // Fatal, since adding the piece length to npos would wrap round to a meaningless start
    // position.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << help;
    at = found + piece.size();
  }
}

}  // namespace
}  // namespace tarnwick::config
