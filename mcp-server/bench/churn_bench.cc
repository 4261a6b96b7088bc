// Kept-alive connections that the gateway ends while idle: runs `calls` tool
// calls, `in_flight` at a time, against a loopback gateway that closes,
// resets or sends an unsolicited 408 on each idle connection after 0-50 ms,
// and counts what came back:
//   ok      the answer to the call's own request
//   failed  a failure payload (the text of the most common one is printed)
//   stale   the idle connection's 408 taken as the call's answer
// and what the gateway saw: requests, connections, and requests that
// arrived more than once (POST bodies carry the call's id; a GET run checks
// that the gateway saw no more requests than calls were answered from it).
//
//   churn_bench [--mode close|reset|408|keep] [--method get|post] [--calls N] [--in-flight N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench_server.h"
#include "churn_peer.h"
#include "mcp_process.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

std::string Flag(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode_name = Flag(argc, argv, "--mode", "close");
  const bool get = Flag(argc, argv, "--method", "get") == "get";
  const long calls = std::atol(Flag(argc, argv, "--calls", "10000").c_str());
  const long in_flight = std::atol(Flag(argc, argv, "--in-flight", "200").c_str());
  const std::map<std::string, ChurnPeer::Mode> modes = {{"close", ChurnPeer::Mode::kIdleClose},
                                                        {"reset", ChurnPeer::Mode::kIdleReset},
                                                        {"408", ChurnPeer::Mode::kIdle408},
                                                        {"keep", ChurnPeer::Mode::kKeep}};
  if (!modes.count(mode_name)) {
    std::fprintf(stderr, "unknown mode %s\n", mode_name.c_str());
    return 2;
  }
  ChurnPeer peer({.mode = modes.at(mode_name)});
  McpProcess p({.binary = BenchServer(),
                .env = {{"TARNWICK_API_KEY", "k"}, {"TARNWICK_TABLE_ENDPOINT", peer.base_url()}}});
  p.Initialize();

  auto call = [&](long id) {
    Json arguments = Json::object();
    if (!get) arguments["filter"] = "id = " + std::to_string(id);
    p.Send(Json{
        {"jsonrpc", "2.0"},
        {"id", id},
        {"method", "tools/call"},
        {"params", {{"name", get ? "get_indexed_count" : "scan_data"}, {"arguments", arguments}}}});
  };
  const auto start = std::chrono::steady_clock::now();
  long sent = 0, ok = 0, failed = 0, stale = 0, lost = 0;
  std::map<std::string, long> failures;
  for (; sent < std::min(calls, in_flight); ++sent) call(sent + 1);
  for (long done = 0; done < calls; ++done) {
    auto message = p.ReadMessage(std::chrono::seconds(60));
    if (!message) {
      lost = calls - done;
      break;
    }
    const Json& payload = (*message)["result"]["structuredContent"];
    const std::string text = payload.dump();
    if (payload.value("success", false)) {
      ++ok;
    } else if (text.find("408") != std::string::npos) {
      ++stale;
    } else {
      ++failed;
      ++failures[payload.value("error", text).substr(0, 160)];
    }
    if (sent < calls) call(++sent);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::map<std::string, int> seen;
  long repeated = 0;
  const auto requests = peer.requests();
  for (const auto& request : requests) {
    if (request.method == "POST" && ++seen[request.body] == 2) ++repeated;
  }
  if (get && static_cast<long>(requests.size()) > ok + failed + stale) {
    repeated = static_cast<long>(requests.size()) - (ok + failed + stale);
  }
  std::printf(
      "mode=%s method=%s calls=%ld in_flight=%ld ok=%ld failed=%ld stale=%ld lost=%ld "
      "gateway_requests=%zu repeated=%ld connections=%zu idle_ends=%zu seconds=%.2f\n",
      mode_name.c_str(), get ? "GET" : "POST", calls, in_flight, ok, failed, stale, lost,
      requests.size(), repeated, peer.connections(), peer.idle_ends(), seconds);
  for (const auto& [text, count] : failures) std::printf("  %ld x %s\n", count, text.c_str());
  p.CloseStdin();
  p.WaitExit();
  return failed + stale + lost + repeated == 0 ? 0 : 1;
}
