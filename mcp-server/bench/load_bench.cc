// The server's headline figures, measured from outside against the fake
// gateway on loopback. Prints one figure a line as "name value", so that
// scripts/bench-compare.sh can put two builds side by side.
//
//   load_bench [sequential_calls=2000] [concurrent_calls=200] [scan_calls=5]
//
// The program measured is TARNWICK_BENCH_SERVER, else the built one.
//
// 1. scan_data answering 10,000 rows of 1 KiB text, plain and mixed (Korean,
//    quotes, back-slashes, line breaks): wall time from request to the last
//    byte of the answer line and server CPU (all threads, from
//    /proc/<pid>/task/*/schedstat), each the median of the calls; peak
//    resident memory (VmHWM) and resident memory once the calls are over.
// 2. Sequential search answering 5 rows of 512 B: server CPU per call (the
//    median of ten batches) and context switches (all threads) per call.
// 3. Concurrent searches against a gateway that answers each after 500 ms:
//    wall time until the last answer, less the delay.
// 4. Resident memory (VmRSS) of an idle server after tools/list.
// 5. Start-up: spawn to the initialize answer, median of 20.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "fake_gateway.h"
#include "mcp_process.h"
#include "proc_stats.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kGatewayDelay = std::chrono::milliseconds(500);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

McpProcess::Options Env(const FakeGateway& gw) {
  return {.binary = BenchServer(),
          .env = {{"TARNWICK_API_KEY", "bench"},
                  {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                  {"TARNWICK_MCP_LOG_LEVEL", "warn"}}};
}

std::string SearchAnswer(int rows, std::size_t text_bytes) {
  return R"({"success":true,"data":{"data":[[)" + GatewayRows(rows, text_bytes) + "]]}}";
}

bool Succeeded(const Json& response) {
  return response.contains("result") && response["result"]["isError"] == false;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Figure(const char* name, double value) { std::printf("%s %.3f\n", name, value); }

// `bytes` of row text, already escaped for a JSON string, in which every 64
// bytes hold a Korean word, quotes, back-slashes and a line break: the bytes
// that take the escaping's slow path.
std::string MixedText(std::size_t bytes) {
  static const std::string kPiece =
      "\xea\xb2\x80\xec\x83\x89 \\\"quoted\\\" path\\\\to\\\\file\\nnext line of plain words ";
  std::string text;
  while (text.size() + kPiece.size() <= bytes) text += kPiece;
  text.append(bytes - text.size(), 'y');
  return text;
}

// `calls` scans answering 10,000 rows of `text` in a fresh server, so that
// the peak is this scan's own; prints the figures as `name`_... lines.
bool MeasureScan(const std::string& name, const std::string& text, int calls) {
  FakeGateway gw;
  const int rows = 10'000;
  const std::string answer = R"({"success":true,"data":{"data":[[)" + GatewayRows(rows, text) +
                             R"(]],"total_count":10000}})";
  gw.Reply("POST", "/v2/data/scan", 200, answer);
  McpProcess p(Env(gw));
  p.Initialize();
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"scan_data","arguments":{"limit":0}}})";
  std::vector<double> walls;
  std::vector<double> cpus;
  std::size_t line_bytes = 0;
  // CPU is read while the server is idle: what a call leaves to do after its
  // answer is out (freeing its memory) counts for it too.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  for (int i = 0; i < calls; ++i) {
    settle();
    const double cpu0 = ThreadsCpuSeconds(p.pid());
    const auto t0 = Clock::now();
    p.SendLine(request);
    std::optional<std::string> line = p.ReadLine(std::chrono::seconds(60));
    walls.push_back(Ms(Clock::now() - t0));
    // Checked once, outside the timed part: parsing the answer is the
    // client's cost, not the server's.
    if (!line || (i == 0 && (!Succeeded(Json::parse(*line)) ||
                             Json::parse(*line)["result"]["structuredContent"]["rows"].size() !=
                                 static_cast<std::size_t>(rows)))) {
      std::fprintf(stderr, "%s: scan call %d failed\n", name.c_str(), i);
      return false;
    }
    settle();
    cpus.push_back((ThreadsCpuSeconds(p.pid()) - cpu0) * 1e3);
    line_bytes = line->size();
  }
  std::printf("# %s: gateway answer %.1f MiB, answer line %.1f MiB\n", name.c_str(),
              static_cast<double>(answer.size()) / (1 << 20),
              static_cast<double>(line_bytes) / (1 << 20));
  Figure((name + "_ms_per_call").c_str(), Median(walls));
  Figure((name + "_cpu_ms_per_call").c_str(), Median(cpus));
  Figure((name + "_peak_rss_mib").c_str(),
         static_cast<double>(StatusKiB(p.pid(), "VmHWM")) / 1024.0);
  // What the server keeps once the calls are over.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Figure((name + "_rss_mib_after").c_str(),
         static_cast<double>(StatusKiB(p.pid(), "VmRSS")) / 1024.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int sequential = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int concurrent = argc > 2 ? std::atoi(argv[2]) : 200;
  const int scan_calls = argc > 3 ? std::atoi(argv[3]) : 5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (!MeasureScan("scan_10000x1KiB", std::string(1024, 'x'), scan_calls) ||
      !MeasureScan("scan_10000x1KiB_mixed", MixedText(1024), scan_calls)) {
    return 1;
  }

  {
    FakeGateway gw;
    gw.Reply("POST", "/v2/data/search", 200, SearchAnswer(5, 512));
    McpProcess p(Env(gw));
    p.Initialize();
    const Json query = {{"query", "vector search benchmark"}, {"top_k", 5}};
    for (int i = 0; i < 20; ++i) p.CallTool("search", query);  // warm the connection and allocator
    // Ten batches; the median batch, so that a burst of other work on the
    // machine during one batch does not move the figure.
    const int batches = 10;
    const int per_batch = std::max(1, sequential / batches);
    std::vector<double> batch_us;
    const long switches0 = ContextSwitches(p.pid());
    for (int b = 0; b < batches; ++b) {
      const double cpu0 = ThreadsCpuSeconds(p.pid());
      for (int i = 0; i < per_batch; ++i) {
        if (!Succeeded(p.CallTool("search", query))) {
          std::fprintf(stderr, "search call %d failed\n", b * per_batch + i);
          return 1;
        }
      }
      batch_us.push_back((ThreadsCpuSeconds(p.pid()) - cpu0) * 1e6 / per_batch);
    }
    Figure("search_5x512B_sequential_cpu_us_per_call", Median(batch_us));
    Figure("search_5x512B_sequential_context_switches_per_call",
           static_cast<double>(ContextSwitches(p.pid()) - switches0) / (batches * per_batch));
  }

  {
    FakeGateway slow;
    const std::string answer = SearchAnswer(5, 512);
    slow.Handle("POST", "/v2/data/search",
                [&answer](const httplib::Request&, httplib::Response& res) {
                  std::this_thread::sleep_for(kGatewayDelay);
                  res.set_content(answer, "application/json");
                });
    McpProcess p(Env(slow));
    p.Initialize();
    const auto t0 = Clock::now();
    for (int i = 0; i < concurrent; ++i) {
      p.Send(Json{{"jsonrpc", "2.0"},
                  {"id", 100000 + i},
                  {"method", "tools/call"},
                  {"params", {{"name", "search"}, {"arguments", {{"query", "q"}}}}}});
    }
    int ok = 0;
    for (int i = 0; i < concurrent; ++i) {
      auto m = p.ReadMessage(std::chrono::seconds(30));
      if (!m) break;
      if (Succeeded(*m)) ++ok;
    }
    if (ok != concurrent) {
      std::fprintf(stderr, "%d of %d concurrent searches succeeded\n", ok, concurrent);
      return 1;
    }
    Figure("search_concurrent_ms_past_delay", Ms(Clock::now() - t0 - kGatewayDelay));
  }

  {
    FakeGateway gw;
    McpProcess p(Env(gw));
    p.Initialize();
    p.Request("tools/list");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Figure("idle_rss_mib_after_tools_list",
           static_cast<double>(StatusKiB(p.pid(), "VmRSS")) / 1024.0);
  }

  {
    FakeGateway gw;
    std::vector<double> starts;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = Clock::now();
      McpProcess p(Env(gw));
      p.Initialize();
      starts.push_back(Ms(Clock::now() - t0));
    }
    Figure("startup_ms_to_initialize_answer", Median(starts));
  }
  return 0;
}
