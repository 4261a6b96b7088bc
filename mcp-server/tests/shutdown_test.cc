// How the server ends while a download is in flight: whether the host closes
// the server's output or stops it with SIGTERM or SIGINT, the call is cancelled
// and its partial file removed before the process goes, and the exit status and
// the stop line are what the host expects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "eventually.h"
#include "fake_gateway.h"
#include "mcp_process.h"
#include "scoped_temp_dir.h"
#include "tool_calls.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Entries of `dir` whose name starts with a dot (the downloads' temporary files).
std::set<std::string> HiddenEntries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name[0] == '.') names.insert(name);
  }
  return names;
}

std::int64_t HiddenBytes(const fs::path& dir) {
  std::int64_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.path().filename().string().starts_with(".")) continue;
    const auto size = e.file_size(ec);  // the file may go meanwhile
    if (!ec) bytes += static_cast<std::int64_t>(size);
  }
  return bytes;
}

TEST(ShutdownTest, DownloadInFlightLeavesNoPartialFile) {
  struct Case {
    const char* name;
    std::function<void(McpProcess&)> stop;
    int exit_status;
    bool stop_line;
  } cases[] = {
      {"closed output",
       [](McpProcess& p) {
         p.CloseStdout();
         // The server learns that its output is gone when it next writes.
         p.Send(Json{{"jsonrpc", "2.0"}, {"id", "after"}, {"method", "ping"}});
       },
       0, true},
      {"SIGTERM", [](McpProcess& p) { p.Signal(SIGTERM); }, 128 + SIGTERM, false},
      {"SIGINT", [](McpProcess& p) { p.Signal(SIGINT); }, 128 + SIGINT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir("tarnwick-shutdown");
    const fs::path temp = dir.path() / "agent-temp";
    fs::create_directories(temp);
    FakeGateway gw;
    // A 256 MiB object sent slowly: the download cannot finish on its own
    // during the test.
    gw.Handle("GET", "/v1/storage/object", [&gw](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(std::size_t{256} << 20, "application/octet-stream",
                               [&gw](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 if (gw.stopping()) return false;
                                 const std::string chunk(64 * 1024, 'd');
                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 return sink.write(chunk.data(), chunk.size());
                               });
    });
    auto p = StartInitialized({{"TARNWICK_API_KEY", "k"},
                               {"TARNWICK_STORAGE_ENDPOINT", gw.base_url()},
                               {"TARNWICK_TEMP_DIR", temp.string()}});
    p->Send(Json{
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params", {{"name", "download_object"}, {"arguments", {{"object_key", "big.bin"}}}}}});
    ASSERT_TRUE(Eventually([&] { return HiddenBytes(temp) > 0; }));

    c.stop(*p);
    EXPECT_EQ(p->WaitExit(), c.exit_status);
    EXPECT_EQ(HiddenEntries(temp), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(temp / "big.bin"));
    const std::string err = p->Stderr();
    if (c.stop_line) {
      EXPECT_THAT(err, HasSubstr("Tarnwick MCP Server stopped: OutputClosed"));
    } else {
      EXPECT_THAT(err, Not(HasSubstr("stopped")));
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
