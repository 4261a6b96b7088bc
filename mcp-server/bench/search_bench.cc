// Cost of the `search` tool in the server binary, against the fake gateway on
// loopback. Prints one figure a line.
//
//   search_bench [sequential_calls=2000] [large_calls=50]
//
// 1. CPU (server user+sys from /proc/<pid>/stat) and wall time per call over
//    sequential calls whose answer holds 3 rows.
// 2. Latency and peak RSS (VmHWM) of calls whose answer holds 20 rows of
//    8 KiB text each.
//
// The program measured is TARNWICK_BENCH_SERVER, else the built one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_server.h"
#include "fake_gateway.h"
#include "mcp_process.h"
#include "proc_stats.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The table endpoint is the gateway's own base URL, so the gateway has to exist first. Both blocks
// in main declare it before the process, which also means the process is destroyed before it.
McpProcess::Options Env(const FakeGateway& gw) {
  return {.binary = BenchServer(),
          .env = {{"TARNWICK_API_KEY", "bench"},
                  {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                  {"TARNWICK_MCP_LOG_LEVEL", "warn"}}};
}

std::string Rows(int count, std::size_t text_bytes) {
  return R"({"success":true,"data":{"data":[[)" + GatewayRows(count, text_bytes) + "]]}}";
}

// A tool failure can still arrive as a JSON-RPC result, so isError is tested too. Comparing
// total_count with the rows served makes a short answer count as a failure.
bool Succeeded(const Json& response, std::size_t rows) {
  return response.contains("result") && response["result"]["isError"] == false &&
         response["result"]["structuredContent"]["total_count"] == rows;
}

// Sorts its own copy, so the caller's vector stays in call order. The index is truncated: for 50
// values, p = 0.5 gives 24.5 and picks index 24, and p = 0.95 gives 46.55 and picks index 46. The
// values must not be empty, since size() - 1 would wrap.
double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int sequential = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int large_calls = argc > 2 ? std::atoi(argv[2]) : 50;
  const Json query = {{"query", "vector search benchmark"}};

  {
    FakeGateway gw;
    gw.Reply("POST", "/v2/data/search", 200, Rows(3, 200));
    McpProcess p(Env(gw));
    p.Initialize();
    for (int i = 0; i < 20; ++i) p.CallTool("search", query);  // warm the connection and allocator

    // Read after the warm-up, so start-up and the first calls are not charged to the per-call
    // figures.
    const double cpu0 = CpuSeconds(p.pid());
    const auto t0 = Clock::now();
    for (int i = 0; i < sequential; ++i) {
      if (!Succeeded(p.CallTool("search", query), 3)) {
        std::fprintf(stderr, "search call %d failed\n", i);
        return 1;
      }
    }
    const double wall_ms = Ms(Clock::now() - t0);
    const double cpu = CpuSeconds(p.pid()) - cpu0;
    // CPU seconds become microseconds per call: 0.5 s over 2000 calls prints 250.0.
    std::printf("search_3_rows calls=%d cpu_per_call_us=%.1f wall_per_call_ms=%.3f rss_kib=%ld\n",
                sequential, cpu * 1e6 / sequential, wall_ms / sequential,
                StatusKiB(p.pid(), "VmRSS"));
  }

  {
    // A new server process is needed because VmHWM never falls; it would otherwise carry over the
    // peak of the earlier calls.
    FakeGateway gw;
    const std::string answer = Rows(20, 8192);
    gw.Reply("POST", "/v2/data/search", 200, answer);
    McpProcess p(Env(gw));
    p.Initialize();
    // Taken before any search, as the baseline for the peak printed at the end.
    const long hwm_idle = StatusKiB(p.pid(), "VmHWM");
    const Json large_query = {{"query", "vector search benchmark"}, {"top_k", 20}};
    std::vector<double> latencies;
    // Nothing is warmed up here, so the first latency includes first-call costs and is printed
    // separately.
    const double cpu0 = CpuSeconds(p.pid());
    for (int i = 0; i < large_calls; ++i) {
      const auto t0 = Clock::now();
      Json response = p.CallTool("search", large_query);
      // The clock stops before the answer is checked, which keeps Succeeded out of the latency.
      latencies.push_back(Ms(Clock::now() - t0));
      if (!Succeeded(response, 20)) {
        std::fprintf(stderr, "large search call %d failed\n", i);
        return 1;
      }
    }
    const double cpu = CpuSeconds(p.pid()) - cpu0;
    std::printf(
        "search_20x8KiB answer_bytes=%zu calls=%d latency_ms first=%.2f median=%.2f p95=%.2f "
        "max=%.2f "
        "cpu_per_call_us=%.1f\n",
        answer.size(), large_calls, latencies.front(), Percentile(latencies, 0.5),
        Percentile(latencies, 0.95), *std::max_element(latencies.begin(), latencies.end()),
        cpu * 1e6 / large_calls);
    std::printf("search_20x8KiB peak_rss_kib idle=%ld after=%ld\n", hwm_idle,
                StatusKiB(p.pid(), "VmHWM"));
  }
  return 0;
}
