// The server binary over stdio: handshake, dispatch rules, malformed input,
// lifecycle, exit statuses and the stderr log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fake_gateway.h"
#include "mcp_process.h"

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

McpProcess::Options TableOnly(const FakeGateway& gw) {
  return {
      .env = {{"TARNWICK_API_KEY", "secret-key-123"}, {"TARNWICK_TABLE_ENDPOINT", gw.base_url()}}};
}

TEST(HandshakeTest, AnswersIdentityAndSettlesTheVersion) {
  FakeGateway gw;
  for (const auto& [asked, answered] : std::vector<std::pair<std::string, std::string>>{
           {"2025-03-26", "2024-11-05"}, {"2024-10-07", "2024-10-07"}}) {
    McpProcess p(TableOnly(gw));
    p.Send(Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "initialize"},
                {"params",
                 {{"protocolVersion", asked},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}});
    auto line = p.ReadLine();
    ASSERT_TRUE(line);
    // Members in their conventional order.
    EXPECT_EQ(
        *line,
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + answered +
            R"(","capabilities":{"tools":{}},"serverInfo":{"name":"tarnwick-mcp-server","title":"Tarnwick MCP Server","version":"0.1.0"}}})");
  }
}

TEST(HandshakeTest, BeforeInitializeOnlyPingIsServed) {
  FakeGateway gw;
  McpProcess p(TableOnly(gw));
  Json ping = p.Request("ping");
  EXPECT_EQ(ping["result"], Json::object());
  Json discover = p.Request("server/discover");
  EXPECT_EQ(discover["error"]["code"], -32601);
  Json list = p.Request("tools/list");
  EXPECT_TRUE(list.contains("error"));
  EXPECT_FALSE(list.contains("result"));
  Json init = p.Initialize();
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_TRUE(p.Request("tools/list").contains("result"));
}

TEST(DispatchTest, DefaultAnswersAndErrors) {
  FakeGateway gw;
  McpProcess p(TableOnly(gw));
  p.Initialize();
  EXPECT_EQ(p.Request("ping")["result"], Json::object());
  EXPECT_EQ(p.Request("prompts/list")["result"], Json({{"prompts", Json::array()}}));
  for (const char* method :
       {"prompts/get", "resources/read", "resources/subscribe", "resources/unsubscribe"}) {
    Json r = p.Request(method, Json{{"name", "x"}, {"uri", "x"}});
    EXPECT_EQ(r["error"], Json({{"code", -32601}, {"message", method}})) << method;
  }
  Json unknown = p.CallTool("search_everything");
  EXPECT_EQ(unknown["error"], Json({{"code", -32602}, {"message", "tool not found"}}));

  Json bad = p.CallTool("scan_data", Json{{"limit", "5"}});
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_THAT(bad["error"]["message"].get<std::string>(),
              ::testing::StartsWith("failed to deserialize parameters: invalid type: "));
  EXPECT_FALSE(bad["error"].contains("data"));
  EXPECT_EQ(gw.request_count(), 0u);
}

TEST(DispatchTest, ToolListDependsOnConfiguredEndpoints) {
  FakeGateway gw;
  const std::set<std::string> table = {
      "search",    "get_adjacent_chunks", "get_schema",  "get_indexed_count",
      "scan_data", "update_data",         "delete_data", "insert_data"};
  const std::set<std::string> storage = {"upload_object",  "delete_object",   "list_objects",
                                         "search_objects", "get_object_info", "delete_objects",
                                         "download_object"};
  std::set<std::string> both = table;
  both.insert(storage.begin(), storage.end());
  struct Case {
    std::map<std::string, std::string> env;
    std::set<std::string> tools;
  } cases[] = {
      {{{"TARNWICK_TABLE_ENDPOINT", gw.base_url()}}, table},
      {{{"TARNWICK_STORAGE_ENDPOINT", gw.base_url()}}, storage},
      {{{"TARNWICK_TABLE_ENDPOINT", gw.base_url()}, {"TARNWICK_STORAGE_ENDPOINT", gw.base_url()}},
       both},
  };
  for (auto& c : cases) {
    c.env["TARNWICK_API_KEY"] = "k";
    McpProcess p({.env = c.env});
    p.Initialize();
    Json list = p.Request("tools/list")["result"];
    EXPECT_FALSE(list.contains("nextCursor"));
    std::set<std::string> names;
    for (const auto& tool : list["tools"]) {
      names.insert(tool["name"].get<std::string>());
      EXPECT_EQ(tool.size(), 3u) << tool["name"];
      EXPECT_TRUE(tool["description"].is_string());
      EXPECT_EQ(tool["inputSchema"]["type"], "object");
    }
    EXPECT_EQ(names, c.tools);
    if (!c.tools.count("search")) {
      EXPECT_EQ(p.CallTool("search", Json{{"query", "q"}})["error"]["message"], "tool not found");
    }
  }
}

TEST(MalformedInputTest, ErrorsAndKeepsServing) {
  FakeGateway gw;
  McpProcess p(TableOnly(gw));
  p.Initialize();
  struct Case {
    std::string line;
    Json id;
    int code;
  } cases[] = {
      {"this is not json", nullptr, -32700},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":9})", 9, -32600},
      {R"({"id":10,"method":"ping"})", 10, -32600},
      {std::string(200000, '[') + std::string(200000, ']'), nullptr, -32700},
  };
  for (const auto& c : cases) {
    p.SendLine(c.line);
    auto reply = p.ReadMessage();
    ASSERT_TRUE(reply) << c.line.substr(0, 60);
    EXPECT_EQ((*reply)["id"], c.id) << c.line.substr(0, 60);
    EXPECT_EQ((*reply)["error"]["code"], c.code) << c.line.substr(0, 60);
  }
  // A line over the size limit is refused without being buffered whole.
  p.SendLine(std::string((64u << 20) + 10, ' '));
  auto oversized = p.ReadMessage();
  ASSERT_TRUE(oversized);
  EXPECT_EQ((*oversized)["error"]["code"], -32600);
  EXPECT_EQ(p.Request("ping")["result"], Json::object());
}

TEST(LifecycleTest, ExitStatusesAndStopLine) {
  FakeGateway gw;
  {
    McpProcess p(TableOnly(gw));
    p.Initialize();
    p.CloseStdin();
    EXPECT_EQ(p.WaitExit(), 0);
    EXPECT_THAT(p.Stderr(), HasSubstr("Tarnwick MCP Server stopped: Closed"));
  }
  {
    McpProcess p(TableOnly(gw));
    p.CloseStdin();
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_THAT(p.Stderr(), HasSubstr("Error: "));
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("stopped")));
    EXPECT_FALSE(p.ReadLine(std::chrono::milliseconds(200)));
  }
  {
    McpProcess p({.env = {{"TARNWICK_API_KEY", "k"}}});
    EXPECT_EQ(p.WaitExit(), 1);
    const std::string err = p.Stderr();
    EXPECT_THAT(err, HasSubstr("Starting Tarnwick MCP Server v0.1.0"));
    EXPECT_THAT(err,
                HasSubstr("Error: At least one endpoint must be configured. Use --table-endpoint, "
                          "--storage-endpoint, to configure endpoints.\n"));
    EXPECT_FALSE(p.ReadLine(std::chrono::milliseconds(200)));
  }
  {
    McpProcess p({.args = {"--table-endpoint", gw.base_url()}});  // no API key
    EXPECT_EQ(p.WaitExit(), 2);
    EXPECT_FALSE(p.ReadLine(std::chrono::milliseconds(200)));
  }
  {
    McpProcess p({.args = {"--version"}});
    EXPECT_EQ(p.ReadLine(), "tarnwick-mcp-server 0.1.0");
    EXPECT_EQ(p.WaitExit(), 0);
  }
}

TEST(LifecycleTest, AnswersCallsInFlightWhenInputEndsEarly) {
  FakeGateway gw;
  gw.Handle("POST", "/v2/data/scan", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content(R"({"data":{"data":[]}})", "application/json");
  });
  McpProcess p(TableOnly(gw));
  p.Initialize();
  p.Send(Json{{"jsonrpc", "2.0"},
              {"id", 42},
              {"method", "tools/call"},
              {"params", {{"name", "scan_data"}}}});
  p.CloseStdin();
  auto reply = p.ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 42);
  EXPECT_EQ((*reply)["result"]["isError"], false);
  EXPECT_EQ(p.WaitExit(), 0);
}

TEST(LifecycleTest, ClosedStdoutEndsTheServiceWithoutSigpipe) {
  FakeGateway gw;
  McpProcess p(TableOnly(gw));
  p.Initialize();
  p.CloseStdout();
  p.Send(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}});
  EXPECT_EQ(p.WaitExit(), 0);
}

TEST(LoggingTest, LifecycleLinesInOrderAndNoSecret) {
  FakeGateway gw;
  gw.Reply("POST", "/v2/data/scan", 200, R"({"data":{"data":[]}})");
  McpProcess p({.env = {{"TARNWICK_API_KEY", "secret-key-123"},
                        {"TARNWICK_STORAGE_ENDPOINT", gw.base_url()},
                        {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                        {"TARNWICK_VERIFY_SSL", "false"},
                        {"TARNWICK_MCP_LOG_LEVEL", "trace"}}});
  p.Initialize();
  p.CallTool("scan_data");
  p.CloseStdin();
  ASSERT_EQ(p.WaitExit(), 0);
  const std::string err = p.Stderr();
  const char* ordered[] = {
      "INFO tarnwick_mcp_server: Starting Tarnwick MCP Server v0.1.0",
      "INFO tarnwick_mcp_server: Configured endpoints: [\"TABLE\", \"STORAGE\"]",
      "WARN tarnwick_mcp_server: TLS certificate verification is DISABLED - set "
      "TARNWICK_VERIFY_SSL=true for "
      "production!",
      "INFO tarnwick_mcp_server: Tool enabled: search, get_adjacent_chunks (TABLE endpoint)",
      "INFO tarnwick_mcp_server: Tool enabled: upload_object (STORAGE endpoint)",
      "INFO tarnwick_mcp_server: MCP Server ready (",
      "INFO tarnwick_mcp_server: Tarnwick MCP Server stopped: Closed",
  };
  std::size_t pos = 0;
  for (const char* line : ordered) {
    auto found = err.find(line, pos);
    ASSERT_NE(found, std::string::npos) << line << "\n" << err;
    pos = found;
  }
  EXPECT_TRUE(
      std::regex_search(err, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +INFO )")));
  EXPECT_THAT(err, Not(HasSubstr("secret-key-123")));
}

TEST(LoggingTest, LevelFilterSilencesLifecycleLines) {
  FakeGateway gw;
  McpProcess p({.env = {{"TARNWICK_API_KEY", "k"},
                        {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                        {"TARNWICK_VERIFY_SSL", "false"},
                        {"TARNWICK_MCP_LOG_LEVEL", "warn"}}});
  p.Initialize();
  p.CloseStdin();
  ASSERT_EQ(p.WaitExit(), 0);
  EXPECT_THAT(p.Stderr(), HasSubstr("TLS certificate verification is DISABLED"));
  EXPECT_THAT(p.Stderr(), Not(HasSubstr("INFO")));
}

TEST(CancellationTest, CancelledCallGetsNoAnswerAndAbortsItsTransfer) {
  FakeGateway gw;
  std::atomic<bool> client_left{false};
  gw.Handle("POST", "/v2/data/scan", [&](const httplib::Request&, httplib::Response& res) {
    // Sends the status line, then holds the body back until the client drops
    // the connection (or 10 s pass).
    auto started =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    res.set_chunked_content_provider("application/json", [&, started](std::size_t,
                                                                      httplib::DataSink& sink) {
      if (!sink.is_writable()) {
        client_left = true;
        return false;
      }
      if (gw.stopping() || std::chrono::steady_clock::now() - *started > std::chrono::seconds(10)) {
        sink.write("{}", 2);
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return true;
    });
  });
  McpProcess p(TableOnly(gw));
  p.Initialize();
  p.Send(Json{{"jsonrpc", "2.0"},
              {"id", "slow"},
              {"method", "tools/call"},
              {"params", {{"name", "scan_data"}}}});
  ASSERT_TRUE(gw.WaitForRequests(1, std::chrono::seconds(5)));
  p.Send(Json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", "slow"}, {"reason", "user"}}}});
  // The next answer is the ping's: nothing is written for the cancelled call,
  // and the service goes on.
  Json ping = p.Request("ping");
  EXPECT_EQ(ping["result"], Json::object());
  for (int i = 0; i < 500 && !client_left; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(client_left) << "the gateway never saw the transfer go away";
  p.CloseStdin();
  EXPECT_EQ(p.WaitExit(), 0);
  while (auto extra = p.ReadMessage(std::chrono::milliseconds(100))) {
    EXPECT_NE((*extra)["id"], "slow") << *extra;
  }
}

}  // namespace
}  // namespace tarnwick::testing
