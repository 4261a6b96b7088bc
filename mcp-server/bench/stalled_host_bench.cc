// A host that keeps writing scan_data calls while it reads no answers, for
// `seconds` (or until `calls` are written), then reads every answer. Prints
// the server's peak resident memory while the host was stalled and over the
// run, how many calls the host got written, how many were answered (each
// exactly once), and how many connections the gateway saw.
//
//   stalled_host_bench [--rows N] [--row-bytes N] [--calls N] [--seconds N]
//
// The three shapes measured for the call bound:
//   --rows 10 --row-bytes 2000 --seconds 20          (calls written without end)
//   --rows 512 --row-bytes 2000 --calls 300 --seconds 10   (~1 MiB answers)
//   --rows 1 --row-bytes 100 --calls 20000 --seconds 10    (a burst read at once)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bench_server.h"
#include "fake_gateway.h"
#include "mcp_process.h"
#include "proc_stats.h"
#include "util/json.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

long Flag(int argc, char** argv, const std::string& name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::atol(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = Flag(argc, argv, "--rows", 10);
  const long row_bytes = Flag(argc, argv, "--row-bytes", 2000);
  const long max_calls = Flag(argc, argv, "--calls", 0);
  const long seconds = Flag(argc, argv, "--seconds", 20);

  FakeGateway gw;
  const std::string body =
      "{\"data\":{\"data\":[" +
      GatewayRows(static_cast<int>(rows), static_cast<std::size_t>(row_bytes)) + "]}}";
  std::mutex ports_mu;
  std::set<int> ports;
  gw.Handle("POST", "/v2/data/scan", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(ports_mu);
      ports.insert(req.remote_port);
    }
    res.set_content(body, "application/json");
  });
  McpProcess p({.binary = BenchServer(),
                .env = {{"TARNWICK_API_KEY", "k"}, {"TARNWICK_TABLE_ENDPOINT", gw.base_url()}}});
  p.Initialize();

  // Lines go out whole: the writer blocks while the server reads nothing.
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::thread host([&] {
    for (long id = 1; !stop.load() && (max_calls == 0 || id <= max_calls); ++id) {
      p.SendLine(util::DumpCompact(Json{{"jsonrpc", "2.0"},
                                        {"id", id},
                                        {"method", "tools/call"},
                                        {"params", {{"name", "scan_data"}}}}));
      written = id;
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long stalled_peak = StatusKiB(p.pid(), "VmHWM");
  const std::size_t seen_stalled = gw.request_count();
  stop = true;

  // Reading lets the blocked writer finish its last line.
  std::map<long, int> answered;
  long bad = 0;
  for (;;) {
    const long expected = written.load();
    if (static_cast<long>(answered.size()) >= expected && host.joinable()) {
      host.join();
      if (static_cast<long>(answered.size()) >= written.load()) break;
      continue;
    }
    auto message = p.ReadMessage(std::chrono::seconds(60));
    if (!message) break;
    if (!message->contains("id") || !(*message)["id"].is_number_integer()) continue;
    ++answered[(*message)["id"].get<long>()];
    if (!(*message)["result"]["structuredContent"].value("success", false)) ++bad;
  }
  if (host.joinable()) host.join();
  long twice = 0;
  for (const auto& [id, count] : answered) twice += count > 1;
  std::printf(
      "rows=%ld row_bytes=%ld seconds=%ld written=%ld gateway_requests_while_stalled=%zu "
      "answered=%zu answered_twice=%ld failed=%ld connections=%zu stalled_peak_rss_mib=%.1f "
      "run_peak_rss_mib=%.1f\n",
      rows, row_bytes, seconds, written.load(), seen_stalled, answered.size(), twice, bad,
      ports.size(), stalled_peak / 1024.0, StatusKiB(p.pid(), "VmHWM") / 1024.0);
  p.CloseStdin();
  p.WaitExit(std::chrono::seconds(60));
  return static_cast<long>(answered.size()) == written.load() && twice == 0 && bad == 0 ? 0 : 1;
}
