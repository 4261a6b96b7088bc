// Cost of one large answer in the server binary: `scan_data` returning many
// rows of text from the fake gateway on loopback. Prints one figure a line.
//
//   large_answer_bench [calls=10] [rows=10000] [text_bytes=1024]
//
// For two kinds of row text (plain ASCII, and text mixing Korean, quotes,
// back-slashes and line breaks, which all take the escaping slow path): the
// server's CPU (user+sys from /proc/<pid>/stat) per call, wall time per call
// from sending the request to reading the whole answer line (the line is not
// parsed inside the timing), and peak RSS (VmHWM) idle and after the calls.
// Each kind runs in a fresh server process so its peak is its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "proc_stats.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// `bytes` of row text already escaped for a JSON string: plain letters, or a
// cycle that puts a Korean word, a quote, a back-slash and a line break into
// every 64 bytes of decoded text.
std::string EscapedText(std::size_t bytes, bool mixed) {
  if (!mixed) return std::string(bytes, 'x');
  static const std::string kPiece =
      "\xea\xb2\x80\xec\x83\x89 \\\"quoted\\\" path\\\\to\\\\file\\nnext line of plain words ";
  // Only the rough size matters: `bytes` counts the escaped form.
  std::string text;
  while (text.size() + kPiece.size() <= bytes) text += kPiece;
  text.append(bytes - text.size(), 'y');
  return text;
}

std::string ScanAnswer(int rows, std::size_t text_bytes, bool mixed) {
  const std::string text = EscapedText(text_bytes, mixed);
  std::string out = R"({"success":true,"data":{"data":[)";
  for (int i = 0; i < rows; ++i) {
    if (i) out += ",";
    out += R"({"id":"doc-)" + std::to_string(i / 100) + R"(\u001e)" + std::to_string(i) +
           R"(","text":")" + text +
           R"(","metadata":"{\"doc_name\":\"a.pdf\",\"object_key\":\"docs/a.pdf\",\"page\":\")" +
           std::to_string(i % 300 + 1) + R"(\"}"})";
  }
  out += R"(],"total_count":)" + std::to_string(rows) + "}}";
  return out;
}

int Run(const char* label, int calls, int rows, std::size_t text_bytes, bool mixed) {
  FakeGateway gw;
  const std::string answer = ScanAnswer(rows, text_bytes, mixed);
  gw.Reply("POST", "/v2/data/scan", 200, answer);
  McpProcess p({.env = {{"TARNWICK_API_KEY", "bench"},
                        {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                        {"TARNWICK_MCP_LOG_LEVEL", "warn"}}});
  p.Initialize();
  const long hwm_idle = StatusKiB(p.pid(), "VmHWM");
  const Json arguments = {{"limit", rows}};

  // The first answer is parsed and checked whole; it also warms the
  // connection and the allocator.
  const Json first = p.CallTool("scan_data", arguments);
  if (!first.contains("result") || first["result"]["structuredContent"]["total_count"] != rows ||
      first["result"]["structuredContent"]["rows"].size() != static_cast<std::size_t>(rows)) {
    std::fprintf(stderr, "%s: the first scan failed\n", label);
    return 1;
  }

  std::size_t line_bytes = 0;
  double wall_ms = 0;
  const double cpu0 = CpuSeconds(p.pid());
  for (int i = 0; i < calls; ++i) {
    const std::string id = std::to_string(1000 + i);
    const std::string request =
        R"({"jsonrpc":"2.0","id":)" + id +
        R"(,"method":"tools/call","params":{"name":"scan_data","arguments":{"limit":)" +
        std::to_string(rows) + "}}}";
    const auto t0 = Clock::now();
    p.SendLine(request);
    std::optional<std::string> line = p.ReadLine(std::chrono::seconds(60));
    wall_ms += Ms(Clock::now() - t0);
    const std::string prefix = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)";
    if (!line || line->compare(0, prefix.size(), prefix) != 0 ||
        line->find(R"("isError":false,")") == std::string::npos) {
      std::fprintf(stderr, "%s: scan call %d failed\n", label, i);
      return 1;
    }
    line_bytes = line->size();
  }
  const double cpu = CpuSeconds(p.pid()) - cpu0;
  std::printf(
      "%s rows=%d gateway_bytes=%zu line_bytes=%zu calls=%d cpu_per_call_ms=%.1f "
      "wall_per_call_ms=%.1f peak_rss_kib idle=%ld after=%ld\n",
      label, rows, answer.size(), line_bytes, calls, cpu * 1e3 / calls, wall_ms / calls, hwm_idle,
      StatusKiB(p.pid(), "VmHWM"));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 10000;
  const std::size_t text_bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1024;
  if (Run("scan_plain", calls, rows, text_bytes, /*mixed=*/false) != 0) return 1;
  return Run("scan_mixed", calls, rows, text_bytes, /*mixed=*/true);
}
