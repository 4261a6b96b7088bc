// Soak of the server binary against the fake gateway on loopback:
//
//  1. `calls` scan_data calls kept `in_flight` at a time;
//  2. `transfers` download_object calls, `in_flight` at a time, every second
//     one cancelled once the gateway has sent the first part of its body.
//
// Checks that every call that was not cancelled is answered exactly once and
// successfully, that no cancelled call is answered, that the gateway sees
// each cancelled transfer's connection close, that no partial file is left,
// and that resident memory, descriptors and threads stay flat between a
// sample after warm-up and one at the end. Prints the figures, one a line,
// and exits 1 when a check fails.
//
//   soak [--calls N] [--transfers N] [--in-flight N]
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "proc_stats.h"
#include "scoped_temp_dir.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Sample {
  long rss_kib = -1;
  long fds = -1;
  long threads = -1;
};

Sample Measure(int pid) {
  Sample s;
  s.rss_kib = StatusKiB(pid, "VmRSS");
  s.threads = StatusKiB(pid, "Threads");
  s.fds = 0;
  for ([[maybe_unused]] const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++s.fds;
  return s;
}

// Distinct client ports seen by the gateway: each TCP connection the server
// opened has its own, so this counts connections (a port the kernel reuses
// for a later connection would be counted once, making it a lower bound).
class ConnectionCounter {
 public:
  void Saw(int port) {
    std::lock_guard lock(mu_);
    ports_.insert(port);
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return ports_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    ports_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::set<int> ports_;
};

Json CallMessage(long id, const std::string& tool, Json arguments) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
}

bool Flat(const char* phase, const Sample& first, const Sample& last) {
  std::printf("%s rss_kib first=%ld last=%ld fds first=%ld last=%ld threads first=%ld last=%ld\n",
              phase, first.rss_kib, last.rss_kib, first.fds, last.fds, first.threads, last.threads);
  // Allocator caches move a little; growth with the call count would not stay this small.
  const bool flat = last.rss_kib <= first.rss_kib + 16 * 1024 && last.fds <= first.fds + 2 &&
                    last.threads <= first.threads + 2;
  if (!flat) std::printf("%s FAIL: resources grew\n", phase);
  return flat;
}

long Flag(int argc, char** argv, const std::string& name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return std::atol(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = Flag(argc, argv, "--calls", 100000);
  const long transfers = Flag(argc, argv, "--transfers", 10000);
  const long in_flight = Flag(argc, argv, "--in-flight", 200);
  bool ok = true;

  ScopedTempDir dir("tarnwick-soak");
  const fs::path temp = dir.path() / "agent-temp";
  fs::create_directories(temp);

  ConnectionCounter connections;
  FakeGateway gw;
  gw.Handle("POST", "/v2/data/scan", [&](const httplib::Request& req, httplib::Response& res) {
    connections.Saw(req.remote_port);
    res.set_content(
        R"({"success":true,"data":{"data":[{"id":"d","text":"hello"}],"total_count":1}})",
        "application/json");
  });

  // Downloads: 16 KiB, then (for a call to be cancelled) nothing more until
  // the server closes the connection, else another 16 KiB.
  std::mutex started_mu;
  std::deque<long> started;  // ids whose first part went out
  std::atomic<long> closed_by_server{0};
  gw.Handle("GET", "/v1/storage/object", [&](const httplib::Request& req, httplib::Response& res) {
    connections.Saw(req.remote_port);
    const long id = std::atol(req.get_param_value("object_key").substr(4).c_str());
    res.set_content_provider(32 * 1024, "application/octet-stream",
                             [&, id](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               const std::string part(16 * 1024, 'x');
                               if (offset == 0) {
                                 if (!sink.write(part.data(), part.size())) return false;
                                 std::lock_guard lock(started_mu);
                                 started.push_back(id);
                                 return true;
                               }
                               if (id % 2 == 1) return sink.write(part.data(), part.size());
                               // Cancelled: wait for the server to drop the connection.
                               for (int i = 0; i < 2000 && !gw.stopping(); ++i) {
                                 if (!sink.is_writable()) {
                                   ++closed_by_server;
                                   return false;
                                 }
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               }
                               return false;
                             });
  });

  McpProcess p({.env = {{"TARNWICK_API_KEY", "soak"},
                        {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                        {"TARNWICK_STORAGE_ENDPOINT", gw.base_url()},
                        {"TARNWICK_TEMP_DIR", temp.string()},
                        {"TARNWICK_MCP_LOG_LEVEL", "warn"}}});
  p.Initialize();

  // Phase 1: scan_data calls, `in_flight` at a time.
  {
    std::vector<unsigned char> answers(static_cast<std::size_t>(calls), 0);
    long sent = 0, received = 0, failed = 0, stray = 0;
    const long warm_up = std::min<long>(calls / 10, 2000);
    Sample first;
    double cpu_first = 0;
    Clock::time_point t_first;
    auto send_next = [&] {
      p.Send(CallMessage(1000000 + sent, "scan_data", Json{{"limit", 1}}));
      ++sent;
    };
    while (sent < std::min(calls, in_flight)) send_next();
    while (received < calls) {
      auto m = p.ReadMessage(std::chrono::seconds(30));
      if (!m) {
        std::printf("calls FAIL: no answer within 30 s after %ld answers\n", received);
        return 1;
      }
      const long index = (*m)["id"].is_number_integer() ? (*m)["id"].get<long>() - 1000000 : -1;
      if (index < 0 || index >= calls || answers[index]++ != 0) {
        ++stray;
        continue;
      }
      ++received;
      if (!m->contains("result") || (*m)["result"]["isError"] != false) ++failed;
      if (received == warm_up) {
        first = Measure(p.pid());
        cpu_first = CpuSeconds(p.pid());
        t_first = Clock::now();
        connections.Clear();
      }
      if (sent < calls) send_next();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t_first).count();
    const double cpu = CpuSeconds(p.pid()) - cpu_first;
    const long measured = calls - warm_up;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Sample last = Measure(p.pid());
    std::printf(
        "calls=%ld in_flight=%ld failed=%ld stray_or_repeated=%ld calls_per_s=%.0f "
        "cpu_us_per_call=%.1f connections_after_warm_up=%zu\n",
        calls, in_flight, failed, stray, measured / wall, cpu * 1e6 / measured,
        connections.count());
    ok = Flat("calls", first, last) && ok;
    if (failed || stray) {
      std::printf("calls FAIL: failed or repeated answers\n");
      ok = false;
    }
  }

  // Phase 2: downloads, every even id cancelled once its body has begun.
  {
    connections.Clear();
    std::vector<unsigned char> answers(static_cast<std::size_t>(transfers), 0);
    long sent = 0, awaited = 0, received = 0, failed = 0, stray = 0, cancelled = 0;
    // Sampled once a tenth of the answers are in: the blocking pool and the
    // connection cache have grown to their working size by then.
    Sample first;
    const long warm_up = transfers / 20;
    const auto t0 = Clock::now();
    auto send_next = [&] {
      p.Send(CallMessage(2000000 + sent, "download_object",
                         Json{{"object_key", "obj/" + std::to_string(sent)},
                              {"filename", "f" + std::to_string(sent % 50) + ".bin"}}));
      if (sent % 2 == 1) ++awaited;
      ++sent;
    };
    // A cancelled call never answers, so its slot is freed at the cancel.
    long open = 0;
    while (sent < std::min(transfers, in_flight)) send_next(), ++open;
    auto last_progress = Clock::now();
    while (received < transfers / 2 || sent < transfers) {
      std::deque<long> to_cancel;
      {
        std::lock_guard lock(started_mu);
        to_cancel.swap(started);
      }
      for (long id : to_cancel) {
        if (id % 2 != 0) continue;
        p.Send(Json{{"jsonrpc", "2.0"},
                    {"method", "notifications/cancelled"},
                    {"params", {{"requestId", 2000000 + id}, {"reason", "soak"}}}});
        ++cancelled;
        --open;
        last_progress = Clock::now();
      }
      while (open < in_flight && sent < transfers) send_next(), ++open;
      auto m = p.ReadMessage(std::chrono::milliseconds(to_cancel.empty() ? 5 : 0));
      if (m) {
        last_progress = Clock::now();
        const long index = (*m)["id"].is_number_integer() ? (*m)["id"].get<long>() - 2000000 : -1;
        if (index < 0 || index >= transfers || index % 2 == 0 || answers[index]++ != 0) {
          ++stray;
        } else {
          ++received;
          --open;
          if (!m->contains("result") || (*m)["result"]["isError"] != false) ++failed;
          if (received == warm_up) first = Measure(p.pid());
        }
      } else if (Clock::now() - last_progress > std::chrono::seconds(30)) {
        std::printf("transfers FAIL: stalled at %ld answers, %ld cancelled\n", received, cancelled);
        return 1;
      }
    }
    for (int i = 0; i < 2000 && closed_by_server < cancelled; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Answers to cancelled calls would arrive late; give them the chance.
    while (auto m = p.ReadMessage(std::chrono::milliseconds(300))) ++stray;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const Sample last = Measure(p.pid());
    std::size_t leftovers = 0;
    for (const auto& e : fs::directory_iterator(temp)) {
      const std::string name = e.path().filename().string();
      if (name.rfind('f', 0) != 0 || e.path().extension() != ".bin") ++leftovers;
    }
    std::printf(
        "transfers=%ld answered=%ld/%ld cancelled=%ld closed_by_server=%ld failed=%ld "
        "stray_or_repeated=%ld leftover_files=%zu wall_s=%.1f connections=%zu\n",
        transfers, received, awaited, cancelled, closed_by_server.load(), failed, stray, leftovers,
        wall, connections.count());
    ok = Flat("transfers", first, last) && ok;
    if (failed || stray || leftovers || received != awaited || closed_by_server != cancelled) {
      std::printf("transfers FAIL\n");
      ok = false;
    }
  }

  p.CloseStdin();
  const int status = p.WaitExit(std::chrono::seconds(30));
  std::printf("exit_status=%d\n", status);
  std::printf("%s\n", ok && status == 0 ? "soak OK" : "soak FAILED");
  return ok && status == 0 ? 0 : 1;
}
