// The server's stdin and stdout under a demanding host: descriptors handed
// over non-blocking, and a host that keeps sending calls while it stops
// reading the answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "proc_stats.h"
#include "util/json.h"

namespace tarnwick::testing {
namespace {

// A scan answer of about `bytes` bytes of row text.
std::string ScanBody(std::size_t bytes) {
  Json rows = Json::array();
  const std::size_t per_row = 1024;
  for (std::size_t i = 0; i < bytes / per_row; ++i) {
    rows.push_back(Json{{"id", i}, {"text", std::string(per_row, 'r')}});
  }
  return util::DumpCompact(Json{{"data", {{"data", rows}}}});
}

Json ScanCall(int id) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", "scan_data"}}}};
}

TEST(StdioTest, NonBlockingDescriptorsServeNormally) {
  FakeGateway gw;
  gw.Reply("POST", "/v2/data/scan", 200, ScanBody(2 << 20));
  McpProcess p({.env = {{"TARNWICK_API_KEY", "k"}, {"TARNWICK_TABLE_ENDPOINT", gw.base_url()}},
                .nonblocking_stdio = true});
  // Nothing to read yet when the server starts reading: that is no end of input.
  ASSERT_TRUE(p.WaitForStderr("MCP Server ready"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(p.Initialize()["result"]["protocolVersion"], "2024-11-05");

  // An answer many times the pipe's size while the host is not reading yet:
  // the server waits for room instead of taking the output for closed.
  p.Send(ScanCall(100));
  p.Send(Json{{"jsonrpc", "2.0"}, {"id", 101}, {"method", "ping"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::map<int, Json> answers;
  for (int i = 0; i < 2; ++i) {
    auto message = p.ReadMessage();
    ASSERT_TRUE(message);
    ASSERT_FALSE(message->contains("unparsable_line")) << message->dump().substr(0, 200);
    answers[(*message)["id"].get<int>()] = *message;
  }
  EXPECT_EQ(answers[100]["result"]["isError"], false);
  EXPECT_EQ(answers[100]["result"]["structuredContent"]["rows"].size(), 2048u);
  EXPECT_EQ(answers[101]["result"], Json::object());
  p.CloseStdin();
  EXPECT_EQ(p.WaitExit(), 0);
}

TEST(StdioTest, HostThatStopsReadingDoesNotGrowTheServersMemory) {
  // Its point is the memory bound, which a sanitizer's own memory hides, and a
  // quarter of a gigabyte of answers is too slow under one; the pause itself is
  // covered by the transport's unit test in every build.
  if (!kMemoryFiguresMeaningful) GTEST_SKIP() << "memory figures are not meaningful in this build";
  constexpr int kCalls = 2000;
  FakeGateway gw;
  gw.Reply("POST", "/v2/data/scan", 200, ScanBody(64 * 1024));
  McpProcess p({.env = {{"TARNWICK_API_KEY", "k"}, {"TARNWICK_TABLE_ENDPOINT", gw.base_url()}}});
  p.Initialize();
  const std::size_t base = gw.request_count();

  // The host sends calls, at most 32 ahead of what the gateway has seen, and
  // reads nothing.
  std::atomic<bool> give_up{false};
  std::thread host([&] {
    for (int id = 1; id <= kCalls && !give_up; ++id) {
      while (!give_up && gw.request_count() - base + 32 < static_cast<std::size_t>(id)) {
        gw.WaitForRequests(base + id - 32, std::chrono::milliseconds(100));
      }
      p.Send(ScanCall(id));
    }
  });
  // Until the server stops taking calls (or has taken them all).
  for (std::size_t seen = 0;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t now = gw.request_count() - base;
    if (now == seen || now >= kCalls) break;
    seen = now;
  }
  const std::size_t taken_while_paused = gw.request_count() - base;
  EXPECT_LT(taken_while_paused, static_cast<std::size_t>(kCalls));
  const long paused_peak_kib = StatusKiB(p.pid(), "VmHWM");

  // Reading resumes the service: every call is answered once.
  std::map<int, int> answered;
  for (int i = 0; i < kCalls; ++i) {
    auto message = p.ReadMessage(std::chrono::seconds(30));
    if (!message) break;
    if (message->contains("id") && (*message)["id"].is_number_integer()) {
      ++answered[(*message)["id"].get<int>()];
    }
  }
  give_up = true;
  host.join();
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << id;
  // Answers of about 130 KiB each: were reading never paused, the backlog
  // alone would pass 250 MiB.
  RecordProperty("paused_peak_rss_kib", std::to_string(paused_peak_kib));
  RecordProperty("calls_taken_while_paused", std::to_string(taken_while_paused));
  EXPECT_LT(paused_peak_kib, 200 * 1024) << "peak RSS while the host was not reading";
  const long run_peak_kib = StatusKiB(p.pid(), "VmHWM");
  RecordProperty("run_peak_rss_kib", std::to_string(run_peak_kib));
  EXPECT_LT(run_peak_kib, 200 * 1024) << "peak RSS over the whole run";
  p.CloseStdin();
  EXPECT_EQ(p.WaitExit(), 0);
}

TEST(StdioTest, ReadingPausesAtTheCallBoundAndEveryCallIsAnswered) {
  constexpr int kBound = 3;
  constexpr int kCalls = 10;
  FakeGateway gw;
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  int running = 0;
  int most_running = 0;
  gw.Handle("POST", "/v2/data/scan", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    most_running = std::max(most_running, ++running);
    changed.wait(lock, [&] { return released || gw.stopping(); });
    --running;
    res.set_content(ScanBody(4096), "application/json");
  });
  McpProcess p({.env = {{"TARNWICK_API_KEY", "k"},
                        {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                        {"TARNWICK_MAX_CALLS_IN_FLIGHT", std::to_string(kBound)}}});
  p.Initialize();

  // All calls and a ping in one write, so the server reads them together:
  // the bound must hold between the lines of one read too.
  std::string lines;
  for (int id = 1; id <= kCalls; ++id) lines += util::DumpCompact(ScanCall(id)) + "\n";
  lines += R"({"jsonrpc":"2.0","id":"ping","method":"ping"})";
  p.SendLine(lines);
  ASSERT_TRUE(gw.WaitForRequests(kBound, std::chrono::seconds(10)));
  // Input after the bound stays unread: not even the ping is answered.
  EXPECT_FALSE(p.ReadMessage(std::chrono::milliseconds(500)));
  EXPECT_EQ(gw.request_count(), static_cast<std::size_t>(kBound));

  {
    std::lock_guard lock(mu);
    released = true;
  }
  changed.notify_all();
  std::map<std::string, int> answered;
  for (int i = 0; i < kCalls + 1; ++i) {
    auto message = p.ReadMessage();
    ASSERT_TRUE(message) << "answers so far: " << answered.size();
    ++answered[util::DumpCompact((*message)["id"])];
    if ((*message)["id"] != "ping") {
      EXPECT_EQ((*message)["result"]["isError"], false);
    }
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls + 1));
  for (const auto& [id, count] : answered) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(gw.request_count(), static_cast<std::size_t>(kCalls));
  EXPECT_LE(most_running, kBound);
  p.CloseStdin();
  EXPECT_EQ(p.WaitExit(), 0);
}

TEST(StdioTest, ClosedStdinIsAnEmptyInputLikeDevNull) {
  // Were descriptor 0 left closed, the event loop's own descriptor would take
  // its number and be read as the input: the server would never end.
  FakeGateway gw;
  std::map<std::string, std::string> env = {{"TARNWICK_API_KEY", "k"},
                                            {"TARNWICK_TABLE_ENDPOINT", gw.base_url()}};
  McpProcess null_stdin({.env = env, .null_stdin = true});
  McpProcess closed_stdin({.env = env, .close_stdin = true});
  for (McpProcess* p : {&null_stdin, &closed_stdin}) {
    EXPECT_EQ(p->WaitExit(), 1);
    EXPECT_THAT(p->Stderr(),
                ::testing::HasSubstr("Error: connection closed: initialize request\n"));
    EXPECT_FALSE(p->ReadLine(std::chrono::milliseconds(100)));
  }
}

}  // namespace
}  // namespace tarnwick::testing
