// Kept-alive connections that the gateway ends: while they are idle (a FIN,
// a reset, or an unsolicited 408 and a close), which must never cost a call
// nor hand it the idle connection's bytes as its answer; and after a
// request was written, where only a read may go out once more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "churn_peer.h"
#include "client/api.h"
#include "mcp_process.h"
#include "raw_peer.h"
#include "tool_calls.h"

namespace tarnwick::testing {
namespace {

TEST(IdleConnectionTest, EndedWhileIdleIsNeverUsedAndEachRequestGoesOnce) {
  const struct {
    const char* name;
    ChurnPeer::Mode mode;
  } modes[] = {{"408 then close", ChurnPeer::Mode::kIdle408},
               {"close", ChurnPeer::Mode::kIdleClose},
               {"reset", ChurnPeer::Mode::kIdleReset}};
  const struct {
    const char* tool;
    const char* method;
  } tools[] = {{"get_indexed_count", "GET"}, {"scan_data", "POST"}};
  for (const auto& mode : modes) {
    for (const auto& tool : tools) {
      SCOPED_TRACE(std::string(mode.name) + " / " + tool.tool);
      ChurnPeer peer({.mode = mode.mode,
                      .idle_min = std::chrono::milliseconds(20),
                      .idle_max = std::chrono::milliseconds(20)});
      auto p = StartInitialized(
          {{"TARNWICK_API_KEY", "k"}, {"TARNWICK_TABLE_ENDPOINT", peer.base_url()}});
      for (int call = 1; call <= 3; ++call) {
        // Each call after the first finds its kept connection already ended.
        if (call > 1) {
          ASSERT_TRUE(peer.WaitForIdleEnds(call - 1, std::chrono::seconds(10)));
        }
        Json arguments = Json::object();
        if (std::string(tool.method) == "POST") {
          arguments["filter"] = "id = " + std::to_string(call);
        }
        const Json payload = ToolPayload(p->CallTool(tool.tool, arguments));
        ASSERT_EQ(payload["success"], true) << payload.dump();
        // The answer to this call's own request, the gateway's call-th.
        if (std::string(tool.method) == "GET") {
          EXPECT_EQ(payload["indexed_count"], call);
        } else {
          EXPECT_EQ(payload["rows"][0]["id"], "r" + std::to_string(call)) << payload.dump();
        }
      }
      const auto requests = peer.requests();
      ASSERT_EQ(requests.size(), 3u);
      for (const auto& request : requests) EXPECT_EQ(request.method, tool.method);
      EXPECT_EQ(peer.connections(), 3u);
    }
  }
}

// The second call of each case goes out on the connection the first one left
// open; the gateway reads it whole and closes without a byte of answer. A
// read may go out once more, on a new connection; a write never (that case is
// SendOnceTest in client_faults_test.cc).
TEST(IdleConnectionTest, ReadClosedBeforeItsAnswerGoesOutOnceMore) {
  const std::string count = R"({"success":true,"data":{"indexed_row_count":7}})";
  const struct {
    const char* name;
    std::vector<RawPeer::Step> script;
    bool answered;
    std::size_t requests;
    std::size_t connections;
  } cases[] = {
      {"answered on a new connection",
       {RawPeer::Answer(count), RawPeer::Close(), RawPeer::Answer(count)},
       true,
       3,
       2},
      {"closed again: not sent a third time",
       {RawPeer::Answer(count), RawPeer::Close(), RawPeer::Close(), RawPeer::Answer(count)},
       false,
       3,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.script);
    auto p =
        StartInitialized({{"TARNWICK_API_KEY", "k"}, {"TARNWICK_TABLE_ENDPOINT", peer.base_url()}});
    ASSERT_EQ(ToolPayload(p->CallTool("get_indexed_count"))["indexed_count"], 7);
    const Json payload = ToolPayload(p->CallTool("get_indexed_count"));
    if (c.answered) {
      EXPECT_EQ(payload["indexed_count"], 7) << payload.dump();
    } else {
      EXPECT_EQ(payload["success"], false);
    }
    const auto lines = peer.request_lines();
    EXPECT_EQ(lines.size(), c.requests);
    for (const auto& line : lines) {
      EXPECT_EQ(line, "GET /v2/data/indexed-row-count HTTP/1.1");
    }
    EXPECT_EQ(peer.connections(), c.connections);
  }
}

// A 408 that the gateway's idle timer sent while the request was on its way
// arrives after the request was written, too late for the idle check.
TEST(IdleConnectionTest, A408OnAKeptConnectionIsNoAnswerOnANewOneItIs) {
  const std::string count = R"({"success":true,"data":{"indexed_row_count":7}})";
  const RawPeer::Step timed_out{
      RawPeer::Step::Action::kSend,
      "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: 25\r\n\r\n{\"detail\":\"idle timeout\"}"};
  {
    SCOPED_TRACE("kept");
    RawPeer peer({RawPeer::Answer(count), timed_out});
    auto p =
        StartInitialized({{"TARNWICK_API_KEY", "k"}, {"TARNWICK_TABLE_ENDPOINT", peer.base_url()}});
    ASSERT_EQ(ToolPayload(p->CallTool("get_indexed_count"))["indexed_count"], 7);
    const Json payload = ToolPayload(p->CallTool("get_indexed_count"));
    EXPECT_EQ(payload["error"],
              "Indexed count request failed: " + std::string(client::kClosedBeforeAnswer));
    EXPECT_FALSE(payload.contains("api_status_code")) << payload.dump();
  }
  {
    SCOPED_TRACE("new");
    RawPeer peer({timed_out});
    auto p =
        StartInitialized({{"TARNWICK_API_KEY", "k"}, {"TARNWICK_TABLE_ENDPOINT", peer.base_url()}});
    const Json payload = ToolPayload(p->CallTool("get_indexed_count"));
    EXPECT_EQ(payload["api_status_code"], 408) << payload.dump();
  }
}

}  // namespace
}  // namespace tarnwick::testing
