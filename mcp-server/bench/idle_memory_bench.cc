// Whether the server gives memory back once a burst is over: resident
// memory at idle, at the peak of a burst, right after it and `--idle-ms`
// later, for two bursts:
//   line       one stdin line of `--line-mib` MiB (refused as too long)
//   downloads  `--rounds` rounds of 50 downloads of 20 MiB, each cancelled
//              once 16 MiB of its body have arrived
//
//   idle_memory_bench [--line-mib N] [--rounds N] [--idle-ms N]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_server.h"
#include "fake_gateway.h"
#include "mcp_process.h"
#include "proc_stats.h"
#include "scoped_temp_dir.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

// Looks at each argument that has another after it, so a name given last without a value yields
// the fallback. The first match wins, and atol turns a value that isn't a number into 0.
long Flag(int argc, char** argv, const std::string& name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::atol(argv[i + 1]);
  return fallback;
}

// Used with two keys from the Linux process status: VmRSS, the memory resident now, and VmHWM, its
// highest value since the process started.
double Mib(int pid, const char* key) { return StatusKiB(pid, key) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const long line_mib = Flag(argc, argv, "--line-mib", 100);
  const long rounds = Flag(argc, argv, "--rounds", 5);
  const long idle_ms = Flag(argc, argv, "--idle-ms", 3000);
  ScopedTempDir dir("tarnwick-idle-memory");
  // Lies inside the scoped directory and is created before the server starts, which gets it as
  // TARNWICK_TEMP_DIR.
  const std::filesystem::path temp = dir.path() / "agent-temp";
  std::filesystem::create_directories(temp);

  constexpr std::size_t kObjectBytes = std::size_t{20} << 20;
  constexpr std::size_t kPartBytes = std::size_t{1} << 20;
  FakeGateway gw;
  // Atomic because the gateway's handlers raise it while the main thread polls it.
  std::atomic<long> reached{0};  // downloads that sent their first 16 MiB
  gw.Handle("GET", "/v1/storage/object", [&](const httplib::Request&, httplib::Response& res) {
    // httplib calls the provider again with a growing offset until the object is complete. Each
    // call sends 1 MiB, so offsets 0 to 15 MiB send the first 16 MiB and the next call holds the
    // download open.
    res.set_content_provider(kObjectBytes, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::string part(kPartBytes, 'x');
                               // Equality is enough because offsets advance in whole parts and so
                               // land exactly on 16 MiB.
                               if (offset == 16 * kPartBytes) {
                                 ++reached;
                                 // Held until the server drops the connection.
                                 while (sink.is_writable() && !gw.stopping()) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                 }
                                 // Returning false ends the response before its declared 20 MiB
                                 // are sent.
                                 return false;
                               }
                               return sink.write(part.data(), part.size());
                             });
  });
  McpProcess p({.binary = BenchServer(),
                .env = {{"TARNWICK_API_KEY", "k"},
                        {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                        {"TARNWICK_STORAGE_ENDPOINT", gw.base_url()},
                        {"TARNWICK_TEMP_DIR", temp.string()}}});
  p.Initialize();
  // Lets start-up work settle, so that the idle figure is a fair baseline for the later ones.
  std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
  const double idle = Mib(p.pid(), "VmRSS");

  p.SendLine(std::string(static_cast<std::size_t>(line_mib) << 20, 'a'));
  // Waiting for the answer puts the readings below after the server has dealt with the line.
  auto refusal = p.ReadMessage(std::chrono::seconds(60));
  // Read before the downloads start, since the high-water mark covers the whole life of the
  // process and would later include them.
  const double line_peak = Mib(p.pid(), "VmHWM");
  const double line_after = Mib(p.pid(), "VmRSS");
  std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
  const double line_idle = Mib(p.pid(), "VmRSS");
  std::printf(
      "idle_rss_mib=%.1f line_mib=%ld refused=%d line_peak_mib=%.1f line_after_mib=%.1f "
      "line_idle_mib=%.1f\n",
      idle, line_mib, refusal && refusal->contains("error") ? 1 : 0, line_peak, line_after,
      line_idle);

  // Ids run on across rounds, so object keys and file names stay distinct: round 1 uses 1000 to
  // 1049, round 2 starts at 1050.
  long id = 1000;
  for (long round = 1; round <= rounds; ++round) {
    const long first = id;
    // The counter is never reset, so the target is cumulative: 50 in the first round, 100 in the
    // second.
    const long target = reached.load() + 50;
    for (int i = 0; i < 50; ++i, ++id) {
      p.Send(Json{{"jsonrpc", "2.0"},
                  {"id", id},
                  {"method", "tools/call"},
                  {"params",
                   {{"name", "download_object"},
                    {"arguments",
                     {{"object_key", "obj/" + std::to_string(id)},
                      {"filename", "f" + std::to_string(id) + ".bin"}}}}}});
    }
    while (reached.load() < target) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Cancelling starts only when all 50 downloads have reached the hold point, so every round has
    // the same number open at once.
    for (long c = first; c < id; ++c) {
      p.Send(Json{{"jsonrpc", "2.0"},
                  {"method", "notifications/cancelled"},
                  {"params", {{"requestId", c}, {"reason", "bench"}}}});
    }
    // Gives the server a moment to act on the cancellations, which are notifications and get no
    // reply to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double after = Mib(p.pid(), "VmRSS");
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    std::printf("round=%ld downloads_cancelled=50 rss_after_mib=%.1f rss_idle_mib=%.1f\n", round,
                after, Mib(p.pid(), "VmRSS"));
  }
  // The peak over both bursts, so never below line_peak_mib.
  std::printf("peak_rss_mib=%.1f\n", Mib(p.pid(), "VmHWM"));
  p.CloseStdin();
  p.WaitExit(std::chrono::seconds(30));
  // The figures are only printed, with no limit checked, so the exit status says nothing about
  // memory use.
  return 0;
}
