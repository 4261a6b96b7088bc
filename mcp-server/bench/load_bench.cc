// Start-up, idle memory, CPU per call and concurrency of the server binary,
// measured against the fake gateway on loopback. Prints one figure a line.
//
//   load_bench [sequential_calls=2000] [concurrent_calls=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "proc_stats.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

McpProcess::Options Env(const FakeGateway& gw) {
  return {.env = {{"TARNWICK_API_KEY", "bench"},
                  {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                  {"TARNWICK_MCP_LOG_LEVEL", "warn"}}};
}

}  // namespace

int main(int argc, char** argv) {
  const int sequential = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int concurrent = argc > 2 ? std::atoi(argv[2]) : 200;

  FakeGateway gw;
  gw.Reply(
      "POST", "/v2/data/scan", 200,
      R"({"success":true,"data":{"data":[{"id":"d\u001e0001","text":"hello"}],"total_count":1}})");

  // 1. Spawn to initialize answer, median of 20.
  std::vector<double> starts;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    McpProcess p(Env(gw));
    p.Initialize();
    starts.push_back(Ms(Clock::now() - t0));
  }
  std::sort(starts.begin(), starts.end());
  std::printf("spawn_to_initialize_ms median=%.2f min=%.2f max=%.2f\n", starts[starts.size() / 2],
              starts.front(), starts.back());

  // 2. Idle RSS after tools/list; 3. CPU per sequential call.
  {
    McpProcess p(Env(gw));
    p.Initialize();
    p.Request("tools/list");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("idle_rss_kib=%ld\n", StatusKiB(p.pid(), "VmRSS"));
    const double cpu0 = CpuSeconds(p.pid());
    auto t0 = Clock::now();
    int failures = 0;
    for (int i = 0; i < sequential; ++i) {
      Json r = p.CallTool("scan_data", Json{{"limit", 5}});
      if (!r.contains("result") || r["result"]["isError"] != false) ++failures;
    }
    const double wall = Ms(Clock::now() - t0);
    const double cpu = CpuSeconds(p.pid()) - cpu0;
    std::printf(
        "sequential_calls=%d failures=%d wall_ms=%.0f cpu_us_per_call=%.1f rss_after_kib=%ld\n",
        sequential, failures, wall, cpu * 1e6 / sequential, StatusKiB(p.pid(), "VmRSS"));
  }

  // 4. Concurrent calls against a gateway that answers each after 1 s.
  {
    FakeGateway slow;
    slow.Handle("POST", "/v2/data/scan", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      res.set_content(R"({"success":true,"data":{"data":[],"total_count":0}})", "application/json");
    });
    McpProcess p(Env(slow));
    p.Initialize();
    auto t0 = Clock::now();
    for (int i = 0; i < concurrent; ++i) {
      p.Send(Json{{"jsonrpc", "2.0"},
                  {"id", 100000 + i},
                  {"method", "tools/call"},
                  {"params", {{"name", "scan_data"}}}});
    }
    int ok = 0;
    for (int i = 0; i < concurrent; ++i) {
      auto m = p.ReadMessage(std::chrono::seconds(30));
      if (!m) break;
      if ((*m).contains("result") && (*m)["result"]["isError"] == false) ++ok;
    }
    const double wall = Ms(Clock::now() - t0);
    std::printf("concurrent_calls=%d ok=%d wall_ms=%.0f peak_rss_kib=%ld\n", concurrent, ok, wall,
                StatusKiB(p.pid(), "VmHWM"));
  }
  return 0;
}
