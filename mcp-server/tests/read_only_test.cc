// The server binary in read-only mode: which tools exist, what a call to a
// left-out one gets, how the setting is read, and the start-up help when no
// endpoint is configured.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "tool_calls.h"

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test starts the server binary with a chosen environment and flags, then judges it by its
// tool list, replies, stderr and exit status. The two name sets are the shared reference:
// read-only mode must list exactly the first, and the default mode must list their union. Runs
// that are expected to serve go through Initialize, requests, CloseStdin and WaitExit in that
// order, and stderr is read after the exit. Runs with bad configuration skip the handshake,
// because the process ends by itself with a non-zero status.
const std::set<std::string> kReadTools = {
    "search",       "get_adjacent_chunks", "get_schema",      "get_indexed_count", "scan_data",
    "list_objects", "search_objects",      "get_object_info", "download_object"};
const std::set<std::string> kWriteTools = {"insert_data",   "update_data",   "delete_data",
                                           "upload_object", "delete_object", "delete_objects"};

std::set<std::string> ListedNames(McpProcess& p) {
  std::set<std::string> names;
  const Json list = p.Request("tools/list");
  for (const auto& tool : list["result"]["tools"]) {
    names.insert(tool["name"].get<std::string>());
  }
  return names;
}

std::map<std::string, std::string> BothEndpoints(const FakeGateway& gw) {
  return {{"TARNWICK_API_KEY", "k"},
          {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
          {"TARNWICK_STORAGE_ENDPOINT", gw.base_url()}};
}

TEST(ReadOnlyTest, LeavesOutTheWriteToolsAndRefusesThemAsUnknown) {
  FakeGateway gw;
  gw.Reply("POST", "/v2/data/scan", 200, R"({"data":{"results":[{"id":"a"}]}})");
  // Through the flag and through the variable alike.
  const std::vector<McpProcess::Options> ways = {
      {.args = {"--read-only"}, .env = BothEndpoints(gw)},
      {.env =
           [&] {
             // Adds the variable to a copy of the shared map, so this run has no flag and the
             // variable alone must switch the mode on.
             auto env = BothEndpoints(gw);
             env["TARNWICK_READ_ONLY"] = "true";
             return env;
           }()},
  };
  for (const auto& options : ways) {
    McpProcess p(options);
    p.Initialize();
    EXPECT_EQ(ListedNames(p), kReadTools);
    // One argument object serves all six names, since the refusal depends on the name alone. The
    // message matters here because -32602 is also the code for bad arguments.
    for (const std::string& name : kWriteTools) {
      EXPECT_EQ(p.CallTool(name, Json{{"data", Json::array()}, {"object_key", "x"}})["error"],
                Json({{"code", -32602}, {"message", "tool not found"}}))
          << name;
    }
    EXPECT_EQ(gw.request_count(), 0u);
    // The tools that stay still reach the gateway.
    EXPECT_EQ(ToolPayload(p.CallTool("scan_data"))["success"], true);
    EXPECT_EQ(gw.request_count(), 1u);
    // Both runs share this gateway, so the count must return to zero or the second run's check for
    // no requests would fail.
    gw.ClearRequests();
    p.CloseStdin();
    ASSERT_EQ(p.WaitExit(), 0);
    EXPECT_THAT(p.Stderr(),
                HasSubstr("INFO tarnwick_mcp_server: Read-only mode: tools that change data are "
                          "not registered (insert_data, update_data, delete_data, upload_object, "
                          "delete_object, delete_objects)\n"));
  }
}

TEST(ReadOnlyTest, OffByDefaultAndWhenTheVariableSaysFalse) {
  FakeGateway gw;
  std::set<std::string> all = kReadTools;
  all.insert(kWriteTools.begin(), kWriteTools.end());
  // The cast lets the braced list deduce one element type; a bare nullptr beside a string literal
  // would not compile. Null stands for a variable that is not set.
  for (const char* value : {static_cast<const char*>(nullptr), "false"}) {
    auto env = BothEndpoints(gw);
    if (value != nullptr) env["TARNWICK_READ_ONLY"] = value;
    McpProcess p({.env = env});
    p.Initialize();
    EXPECT_EQ(ListedNames(p), all);
    p.CloseStdin();
    ASSERT_EQ(p.WaitExit(), 0);
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("Read-only")));
  }
}

TEST(ReadOnlyTest, VariableMustBeExactlyTrueOrFalse) {
  FakeGateway gw;
  // Matching is case-sensitive, and a variable set to the empty string is refused, not treated as
  // unset.
  for (const char* value : {"1", "yes", "True", "TRUE", ""}) {
    auto env = BothEndpoints(gw);
    env["TARNWICK_READ_ONLY"] = value;
    McpProcess p({.env = env});
    EXPECT_EQ(p.WaitExit(), 2) << "'" << value << "'";
    EXPECT_THAT(p.Stderr(), HasSubstr("TARNWICK_READ_ONLY")) << value;
    // Nothing may reach stdout, which carries the protocol; the complaint goes to stderr.
    EXPECT_FALSE(p.ReadLine(std::chrono::milliseconds(100)));
  }
  McpProcess flag_with_value({.args = {"--read-only=false"}, .env = BothEndpoints(gw)});
  EXPECT_EQ(flag_with_value.WaitExit(), 2);
}

TEST(StartupHelpTest, NoEndpointErrorIsFollowedByWhereToConfigure) {
  McpProcess p({.env = {{"TARNWICK_API_KEY", "k"}}});
  EXPECT_EQ(p.WaitExit(), 1);
  const std::string err = p.Stderr();
  const std::string tail =
      "Error: At least one endpoint must be configured. Use --table-endpoint, "
      "--storage-endpoint, to configure endpoints.\n"
      "Set TARNWICK_TABLE_ENDPOINT and/or TARNWICK_STORAGE_ENDPOINT in the environment or in a "
      ".env file in the working directory (or a parent), or run `make demo` to try the server "
      "against a local gateway.\n";
  // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
  // substr would throw. Comparing only the tail allows other output before it.
  ASSERT_GE(err.size(), tail.size()) << err;
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
}

}  // namespace
}  // namespace tarnwick::testing
