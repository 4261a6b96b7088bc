// Connection reuse of the server binary under load: many scan_data calls kept
// a fixed number in flight against the fake gateway on loopback, counting the
// TCP connections the gateway saw (distinct client ports; a port is not
// reused while its earlier connection lingers, so at this scale the count is
// exact enough to tell reuse from churn).
//
//   connection_bench [calls=20000] [in_flight=200]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "proc_stats.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int in_flight = argc > 2 ? std::atoi(argv[2]) : 200;

  FakeGateway gw;
  gw.Reply("POST", "/v2/data/scan", 200,
           R"({"success":true,"data":{"data":[{"id":"a","text":"hello"}],"total_count":1}})");
  McpProcess p({.env = {{"TARNWICK_API_KEY", "bench"},
                        {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                        {"TARNWICK_MCP_LOG_LEVEL", "warn"}}});
  p.Initialize();

  auto send = [&p](int id) {
    p.Send(Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "scan_data"}}}});
  };
  const auto t0 = Clock::now();
  const double cpu0 = CpuSeconds(p.pid());
  int sent = 0;
  int ok = 0;
  int answered = 0;
  for (; sent < in_flight && sent < calls; ++sent) send(sent + 1);
  while (answered < calls) {
    auto m = p.ReadMessage(std::chrono::seconds(60));
    if (!m) break;
    ++answered;
    if (m->contains("result") && (*m)["result"]["isError"] == false) ++ok;
    if (sent < calls) send(++sent);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = CpuSeconds(p.pid()) - cpu0;
  std::set<int> ports;
  for (const auto& r : gw.requests()) ports.insert(r.remote_port);
  std::printf(
      "calls=%d in_flight=%d ok=%d answered=%d wall_s=%.2f calls_per_s=%.0f "
      "cpu_us_per_call=%.1f connections=%zu\n",
      calls, in_flight, ok, answered, wall, answered / wall, cpu * 1e6 / calls, ports.size());
  return ok == calls ? 0 : 1;
}
