// The server binary over stdio: handshake, dispatch rules, malformed input,
// lifecycle, exit statuses and the stderr log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "proc_stats.h"
#include "scoped_temp_dir.h"

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Settings for a server with an API key and only the table endpoint, which points at the fake
// gateway. The tests declare the gateway before the process, so the gateway is destroyed after the
// process that calls it.
McpProcess::Options TableOnly(const FakeGateway& gw) {
  return {
      .env = {{"TARNWICK_API_KEY", "secret-key-123"}, {"TARNWICK_TABLE_ENDPOINT", gw.base_url()}}};
}

// Compares the handshake answer as raw text. Each version pair gets its own process, because a
// session that is already initialized refuses a second initialize.
TEST(HandshakeTest, AnswersIdentityAndSettlesTheVersion) {
  FakeGateway gw;
  // Asking for 2025-03-26 is answered with 2024-11-05, while 2024-10-07 is echoed back as asked.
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
    // Reads the raw line rather than a parsed message, so the comparison also covers member order
    // and spacing.
    auto line = p.ReadLine();
    ASSERT_TRUE(line);
    // Members in their conventional order.
    EXPECT_EQ(
        *line,
        R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + answered +
            R"(","capabilities":{"tools":{}},"serverInfo":{"name":"tarnwick-mcp-server","title":"Tarnwick MCP Server","version":"0.1.0"}}})");
  }
}

// Sends all the early requests on one process and then initializes it, which shows that a refusal
// before the handshake neither ends the session nor spoils the later handshake.
TEST(HandshakeTest, BeforeInitializeOnlyPingIsServed) {
  FakeGateway gw;
  McpProcess p(TableOnly(gw));
  Json ping = p.Request("ping");
  EXPECT_EQ(ping["result"], Json::object());
  // An unknown method sent before initialize still gets the JSON-RPC "method not found" code, so a
  // host can probe for it and then fall back to initialize on the same connection.
  Json discover = p.Request("server/discover");
  EXPECT_EQ(discover["error"]["code"], -32601);
  Json list = p.Request("tools/list");
  EXPECT_TRUE(list.contains("error"));
  EXPECT_FALSE(list.contains("result"));
  Json init = p.Initialize();
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  // The same request that failed above now succeeds, so the earlier error came from the missing
  // handshake and not from the request.
  EXPECT_TRUE(p.Request("tools/list").contains("result"));
}

TEST(DispatchTest, DefaultAnswersAndErrors) {
  FakeGateway gw;
  McpProcess p(TableOnly(gw));
  p.Initialize();
  EXPECT_EQ(p.Request("ping")["result"], Json::object());
  EXPECT_EQ(p.Request("prompts/list")["result"], Json({{"prompts", Json::array()}}));
  // For these methods the error message is just the method name, for example "prompts/get" with
  // code -32601.
  for (const char* method :
       {"prompts/get", "resources/read", "resources/subscribe", "resources/unsubscribe"}) {
    Json r = p.Request(method, Json{{"name", "x"}, {"uri", "x"}});
    EXPECT_EQ(r["error"], Json({{"code", -32601}, {"message", method}})) << method;
  }
  // A missing tool counts as a bad parameter of tools/call (-32602), not as an unknown method
  // (-32601).
  Json unknown = p.CallTool("search_everything");
  EXPECT_EQ(unknown["error"], Json({{"code", -32602}, {"message", "tool not found"}}));

  // The limit is the string "5" where a number is expected. That is a protocol error, not a tool
  // result with isError set.
  Json bad = p.CallTool("scan_data", Json{{"limit", "5"}});
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_EQ(bad["error"]["code"], -32602);
  EXPECT_THAT(bad["error"]["message"].get<std::string>(),
              ::testing::StartsWith("failed to deserialize parameters: invalid type: "));
  EXPECT_FALSE(bad["error"].contains("data"));
  // None of the requests above reached the gateway: bad arguments are refused before any HTTP call
  // is made.
  EXPECT_EQ(gw.request_count(), 0u);
}

// Starts one server per endpoint combination and compares the advertised tool names with the exact
// set, so both a missing and an extra tool fail the test.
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
  // Taken by non-const reference because the API key, common to all cases, is added to the case's
  // environment here.
  for (auto& c : cases) {
    c.env["TARNWICK_API_KEY"] = "k";
    McpProcess p({.env = c.env});
    p.Initialize();
    Json list = p.Request("tools/list")["result"];
    // The whole list comes in one page, so a host that ignores paging still sees all the tools.
    EXPECT_FALSE(list.contains("nextCursor"));
    std::set<std::string> names;
    for (const auto& tool : list["tools"]) {
      names.insert(tool["name"].get<std::string>());
      // The size of 3 stands for name, description and inputSchema; an extra member on a tool
      // fails here.
      EXPECT_EQ(tool.size(), 3u) << tool["name"];
      EXPECT_TRUE(tool["description"].is_string());
      EXPECT_EQ(tool["inputSchema"]["type"], "object");
    }
    EXPECT_EQ(names, c.tools);
    // In the storage-only case, search must be refused by name as well as left out of the list. A
    // valid query is passed, so the refusal can't be blamed on the arguments.
    if (!c.tools.count("search")) {
      EXPECT_EQ(p.CallTool("search", Json{{"query", "q"}})["error"]["message"], "tool not found");
    }
  }
}

// Feeds bad lines to one process in turn, so each case also shows that the server survived the one
// before it.
TEST(MalformedInputTest, ErrorsAndKeepsServing) {
  FakeGateway gw;
  McpProcess p(TableOnly(gw));
  p.Initialize();
  struct Case {
    std::string line;
    // The id the error must carry: null where the line can't be parsed or is an array, otherwise
    // the request's own id. The line with id 9 lacks a method and still gets 9 back.
    Json id;
    int code;
  } cases[] = {
      {"this is not json", nullptr, -32700},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":9})", 9, -32600},
      {R"({"id":10,"method":"ping"})", 10, -32600},
      {std::string(200000, '[') + std::string(200000, ']'), nullptr, -32700},
  };
  // The nested case is balanced, well-formed JSON of 200000 levels, so its parse error comes from
  // the depth and not from the syntax. Only the first 60 characters of a line go into a failure
  // message, as that case is 400000 long.
  for (const auto& c : cases) {
    p.SendLine(c.line);
    auto reply = p.ReadMessage();
    ASSERT_TRUE(reply) << c.line.substr(0, 60);
    EXPECT_EQ((*reply)["id"], c.id) << c.line.substr(0, 60);
    EXPECT_EQ((*reply)["error"]["code"], c.code) << c.line.substr(0, 60);
  }
  // A line over the size limit is refused without being buffered whole.
  p.SendLine(std::string((64u << 20) + 10, ' '));
  // The line is 64 MiB plus 10 bytes, all spaces, and it still gets an error reply, with -32600
  // rather than the parse error code.
  auto oversized = p.ReadMessage();
  ASSERT_TRUE(oversized);
  EXPECT_EQ((*oversized)["error"]["code"], -32600);
  EXPECT_EQ(p.Request("ping")["result"], Json::object());
}

// Checks the full error object for each bad line, then slow delivery, then a very large line, all
// on one session that must still answer a ping at the end.
TEST(MalformedInputTest, HostileLinesAreRefusedAndServingGoesOn) {
  using namespace std::string_literals;
  FakeGateway gw;
  McpProcess p(TableOnly(gw));
  p.Initialize();
  struct Case {
    const char* name;
    // A std::string rather than a C string, because one case contains a NUL byte that would end a
    // C string early. The s suffix on that literal makes the + build a std::string.
    std::string line;
    Json id;
    int code;
    std::string message;
  } cases[] = {
      {"binary garbage", "\xFF\xFE\x01garbage\x7F", nullptr, -32700, "Parse error"},
      {"text after a NUL byte",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})"s + '\0' +
           R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
       nullptr, -32700, "Parse error"},
      {"lone surrogate",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"scan_data","arguments":{"filter":"\ud800"}}})",
       nullptr, -32700, "Parse error"},
      {"second initialize",
       R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       4, -32600, "Invalid Request: the session is already initialized"},
      {"params of the wrong kind", R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":"x"})",
       5, -32600, "Invalid Request: params must be an object, an array or null"},
      {"tools/call with array params",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":["scan_data"]})", 6, -32602,
       R"(invalid params: tools/call params must be an object with a string "name")"},
      {"tools/call without a name",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"arguments":{}}})", 7, -32602,
       R"(invalid params: tools/call params must be an object with a string "name")"},
      {"tools/call with a numeric name",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":3}})", 8, -32602,
       R"(invalid params: tools/call params must be an object with a string "name")"},
      {"tools/call with array arguments",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"scan_data","arguments":[1]}})",
       9, -32602, R"(invalid params: "arguments" must be an object)"},
  };
  for (const auto& c : cases) {
    p.SendLine(c.line);
    auto reply = p.ReadMessage();
    ASSERT_TRUE(reply) << c.name;
    // Compares the whole message, so an additional member such as "data" in the error would fail
    // too.
    EXPECT_EQ(*reply, Json({{"jsonrpc", "2.0"},
                            {"id", c.id},
                            {"error", {{"code", c.code}, {"message", c.message}}}}))
        << c.name;
  }
  // Only the first document of the NUL line could have been answered.
  EXPECT_FALSE(p.ReadLine(std::chrono::milliseconds(200)));
  // Several cases name the scan_data tool, yet none of them may cause a gateway request.
  EXPECT_EQ(gw.request_count(), 0u);

  // One message that arrives one byte at a time is still one message.
  p.SendLineBytewise(R"({"jsonrpc":"2.0","id":"bytes","method":"ping"})");
  EXPECT_EQ(p.ReadMessage(),
            Json({{"jsonrpc", "2.0"}, {"id", "bytes"}, {"result", Json::object()}}));

  // A 100 MiB request is refused without being held whole in memory.
  const std::string huge = R"({"jsonrpc":"2.0","id":"huge","method":"ping","params":{"pad":")" +
                           std::string(100u << 20, 'p') + "\"}}";
  p.SendLine(huge);
  auto refused = p.ReadMessage();
  ASSERT_TRUE(refused);
  // The id is null although the request carried "huge", so a host can't match this refusal to its
  // request by id.
  EXPECT_EQ((*refused)["id"], nullptr);
  EXPECT_EQ((*refused)["error"]["message"], "Invalid Request: message exceeds the line size limit");
  // Buffering stops at the 64 MiB bound; holding the whole line would pass 192 MiB.
  if (kMemoryFiguresMeaningful) {
    // VmHWM is the kernel's peak resident size for the process, so a buffer that was filled and
    // already freed still counts. The limit is 150 MiB expressed in KiB.
    EXPECT_LT(StatusKiB(p.pid(), "VmHWM"), 150 * 1024);
  }
  EXPECT_EQ(p.Request("ping")["result"], Json::object());
}

// Sends the same call twice while the gateway holds the first one back. The second is refused at
// once, and the refusal must not disturb the first, although both replies carry the same id.
TEST(MalformedInputTest, DuplicateInFlightIdIsRefusedAndTheFirstCallStillAnswered) {
  FakeGateway gw;
  // Keeps the first scan waiting in the gateway until it is set, so the id is certain to be in
  // flight when the duplicate arrives.
  std::atomic<bool> release{false};
  gw.Handle("POST", "/v2/data/scan", [&](const httplib::Request&, httplib::Response& res) {
    while (!release && !gw.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content(R"({"data":{"data":[]}})", "application/json");
  });
  McpProcess p(TableOnly(gw));
  p.Initialize();
  const Json call = {{"jsonrpc", "2.0"},
                     {"id", "same"},
                     {"method", "tools/call"},
                     {"params", {{"name", "scan_data"}}}};
  p.Send(call);
  // Waits until the gateway has the first call, so the duplicate meets a running request and not
  // one still being read.
  ASSERT_TRUE(gw.WaitForRequests(1, std::chrono::seconds(10)));
  p.Send(call);
  EXPECT_EQ(p.ReadMessage(),
            Json({{"jsonrpc", "2.0"},
                  {"id", "same"},
                  {"error",
                   {{"code", -32600},
                    {"message", "Invalid Request: a request with this id is in flight"}}}}));
  // Set only after the refusal has been read. Until then the first call can't finish, so the order
  // of the two replies is fixed.
  release = true;
  auto first = p.ReadMessage();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["id"], "same");
  EXPECT_EQ((*first)["result"]["isError"], false);
  // A count of one shows that the duplicate was not forwarded to the gateway.
  EXPECT_EQ(gw.request_count(), 1u);
}

// Puts a NUL byte and more text after a valid JSON document. A parser that stops at the NUL would
// accept the body and report a count of 5; the server must treat the body as a whole as
// unreadable.
TEST(GatewayAnswerTest, TextAfterTheJsonDocumentMakesTheBodyNotJson) {
  using namespace std::string_literals;
  FakeGateway gw;
  const std::string count_body = R"({"count":5})"s + '\0' + "garbage";
  gw.Reply("GET", "/v2/data/indexed-row-count", 200, count_body);
  gw.Reply("POST", "/v2/data/search", 200, R"({"data":{"data":[]}})"s + '\0' + "{}");
  McpProcess p(TableOnly(gw));
  p.Initialize();
  // The plain auto return type yields a copy. That matters because the argument is a temporary
  // response, and a reference into it would dangle after the statement.
  auto payload = [](const Json& response) { return response["result"]["structuredContent"]; };
  const Json count = payload(p.CallTool("get_indexed_count"));
  EXPECT_EQ(count["indexed_count"], nullptr);
  // The unreadable body is handed on complete, with the NUL and the text behind it, while the
  // count itself is null.
  EXPECT_EQ(count["raw_result"], Json({{"raw", count_body}}));
  const Json search = payload(p.CallTool("search", Json{{"query", "q"}}));
  // Unlike the count, search reports the same kind of body as a failure with a message.
  EXPECT_EQ(search["success"], false);
  EXPECT_EQ(search["error"],
            "Failed to parse response JSON: the document could not be read as JSON");
}

// Starts the server with descriptor 1 closed. It must stop with status 1 and name the cause on
// stderr, the one channel left to it.
TEST(LifecycleTest, StartUpFailsClearlyWithoutAStandardOutput) {
  FakeGateway gw;
  McpProcess::Options options = TableOnly(gw);
  options.close_stdout = true;
  McpProcess p(options);
  EXPECT_EQ(p.WaitExit(), 1);
  EXPECT_THAT(p.Stderr(), HasSubstr("Error: cannot take over standard output: Bad file descriptor "
                                    "(errno 9)\n"));
}

// Covers the ways a run can end, one block per process: 0 for a normal end, 1 for a failed start
// or handshake, 2 for a missing API key.
TEST(LifecycleTest, ExitStatusesAndStopLine) {
  FakeGateway gw;
  {
    McpProcess p(TableOnly(gw));
    p.Initialize();
    // After the handshake, end of input is the normal way to stop, so it gives status 0 and the
    // stop line.
    p.CloseStdin();
    EXPECT_EQ(p.WaitExit(), 0);
    EXPECT_THAT(p.Stderr(), HasSubstr("Tarnwick MCP Server stopped: Closed"));
  }
  {
    McpProcess p(TableOnly(gw));
    // The same end of input before the handshake is a failure: status 1, an error line, no stop
    // line and nothing on stdout.
    p.CloseStdin();
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_THAT(p.Stderr(), HasSubstr("Error: "));
    EXPECT_THAT(p.Stderr(), Not(HasSubstr("stopped")));
    EXPECT_FALSE(p.ReadLine(std::chrono::milliseconds(200)));
  }
  {
    // A key without an endpoint gets past the start banner and fails afterwards, so both the
    // banner and the error are in the log.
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
    // The version is printed on stdout, and neither a key nor an endpoint is needed for it.
    EXPECT_EQ(p.ReadLine(), "tarnwick-mcp-server 0.1.0");
    EXPECT_EQ(p.WaitExit(), 0);
  }
}

// Ends the input right after a call is sent. The server must finish that call and write its answer
// before it exits with 0.
TEST(LifecycleTest, AnswersCallsInFlightWhenInputEndsEarly) {
  FakeGateway gw;
  gw.Handle("POST", "/v2/data/scan", [](const httplib::Request&, httplib::Response& res) {
    // The delay keeps the call running well after stdin is closed, so the answer can only come
    // from a server that waits for it.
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

// Writing to a pipe without a reader raises SIGPIPE, which kills a process by default. Exit status
// 0 shows that the server took the failed write as an ordinary end.
TEST(LifecycleTest, ClosedStdoutEndsTheServiceWithoutSigpipe) {
  FakeGateway gw;
  McpProcess p(TableOnly(gw));
  p.Initialize();
  p.CloseStdout();
  // The ping gives the server something to write; without a write it wouldn't notice that its
  // output is gone.
  p.Send(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}});
  EXPECT_EQ(p.WaitExit(), 0);
}

// Runs at trace level, so the check for the API key covers the most talkative log. Switching off
// certificate verification makes the warning line appear.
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
  // Reads the log only after the process has exited, so the stop line is already in it.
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
  // Each search starts where the previous match began, so the lines must appear in this order,
  // while other lines may stand between them.
  std::size_t pos = 0;
  for (const char* line : ordered) {
    auto found = err.find(line, pos);
    ASSERT_NE(found, std::string::npos) << line << "\n" << err;
    pos = found;
  }
  // The pattern asks for a UTC time with six fractional digits and allows extra spaces before the
  // level name.
  EXPECT_TRUE(
      std::regex_search(err, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +INFO )")));
  EXPECT_THAT(err, Not(HasSubstr("secret-key-123")));
}

// Takes the key and the endpoint from a .env file in the working directory, and checks that tool
// calls are logged by name, id and outcome without their arguments.
TEST(LoggingTest, DebugLevelNamesTheEnvFileAndEachToolCallButNoSecret) {
  FakeGateway gw;
  gw.Reply("POST", "/v2/data/scan", 200, R"({"data":{"data":[]}})");
  // The HTTP 500 makes get_schema end as an error, so the log shows both the "ok" and the "error"
  // outcome.
  gw.Reply("GET", "/v2/data/schema", 500, R"({"detail":"down"})");
  ScopedTempDir dir("tarnwick-dotenv");
  {
    // The inner block closes the stream, which flushes the file before the server starts and reads
    // it.
    std::ofstream env(dir.path() / ".env");
    env << "TARNWICK_API_KEY=secret-key-from-file\nTARNWICK_TABLE_ENDPOINT=" << gw.base_url()
        << "\n";
  }
  // Only the log level is passed here; the server can start only if it loads the rest from the
  // file in cwd.
  McpProcess p({.env = {{"TARNWICK_MCP_LOG_LEVEL", "debug"}}, .cwd = dir.path().string()});
  p.Initialize();
  // The ids are checked because the log lines below are matched by id: 2 and 3 here, and 4 for the
  // rejected call. The filter text is a marker that must not turn up in the log.
  EXPECT_EQ(p.CallTool("scan_data", Json{{"filter", "owner = 'hidden-value'"}})["id"], 2);
  EXPECT_EQ(p.CallTool("get_schema")["id"], 3);
  EXPECT_TRUE(p.CallTool("scan_data", Json{{"limit", "x"}}).contains("error"));
  p.CloseStdin();
  ASSERT_EQ(p.WaitExit(), 0);
  const std::string err = p.Stderr();
  EXPECT_THAT(err, HasSubstr("DEBUG tarnwick_mcp_server: Loaded environment file " +
                             (dir.path() / ".env").string() + "\n"));
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex(
          R"(DEBUG tarnwick_mcp_server::mcp::session: tool call scan_data \(id 2\): ok in \d+ ms\n)")));
  EXPECT_TRUE(std::regex_search(
      err,
      std::regex(
          R"(DEBUG tarnwick_mcp_server::mcp::session: tool call get_schema \(id 3\): error in \d+ ms\n)")));
  EXPECT_THAT(err, HasSubstr("tool call scan_data (id 4): invalid arguments"));
  EXPECT_THAT(err, Not(HasSubstr("hidden-value")));
  EXPECT_THAT(err, Not(HasSubstr("secret-key-from-file")));
}

// Certificate verification is off so that there is a warning to let through; its presence shows
// that the filter drops INFO lines and not the whole log.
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

// Cancels a call while its response is still open, then checks three things: the connection to the
// gateway is dropped, the session still serves, and no answer for the call shows up, even at exit.
TEST(CancellationTest, CancelledCallGetsNoAnswerAndAbortsItsTransfer) {
  FakeGateway gw;
  std::atomic<bool> client_left{false};
  gw.Handle("POST", "/v2/data/scan", [&](const httplib::Request&, httplib::Response& res) {
    // Sends the status line, then holds the body back until the client drops
    // the connection (or 10 s pass).
    auto started =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    // The library calls this provider again and again after the handler has returned, so the start
    // time is held in a shared_ptr captured by value and not in a local variable.
    res.set_chunked_content_provider("application/json", [&, started](std::size_t,
                                                                      httplib::DataSink& sink) {
      // The sink stops being writable once the client has gone. Returning false then ends the
      // response.
      if (!sink.is_writable()) {
        client_left = true;
        return false;
      }
      // A way out if the cancel has no effect: the body is completed normally and client_left
      // stays false, so the test fails instead of hanging.
      if (gw.stopping() || std::chrono::steady_clock::now() - *started > std::chrono::seconds(10)) {
        sink.write("{}", 2);
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Returning true without writing anything keeps the response open and asks for another call.
      return true;
    });
  });
  McpProcess p(TableOnly(gw));
  p.Initialize();
  p.Send(Json{{"jsonrpc", "2.0"},
              {"id", "slow"},
              {"method", "tools/call"},
              {"params", {{"name", "scan_data"}}}});
  // The cancel must hit a transfer that has begun, so the test waits until the gateway has the
  // request.
  ASSERT_TRUE(gw.WaitForRequests(1, std::chrono::seconds(5)));
  // This is a notification without an id, so it gets no reply of its own that could come before
  // the ping's.
  p.Send(Json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", "slow"}, {"reason", "user"}}}});
  // The next answer is the ping's: nothing is written for the cancelled call,
  // and the service goes on.
  Json ping = p.Request("ping");
  EXPECT_EQ(ping["result"], Json::object());
  // Polls for up to 500 × 20 ms = 10 s, because the gateway notices the dropped connection some
  // time after the ping is answered.
  for (int i = 0; i < 500 && !client_left; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(client_left) << "the gateway never saw the transfer go away";
  p.CloseStdin();
  EXPECT_EQ(p.WaitExit(), 0);
  // Drains what is left on stdout after the exit, to catch an answer written late, during
  // shutdown.
  while (auto extra = p.ReadMessage(std::chrono::milliseconds(100))) {
    EXPECT_NE((*extra)["id"], "slow") << *extra;
  }
}

}  // namespace
}  // namespace tarnwick::testing
