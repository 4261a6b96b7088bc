// Search latency of the local gateway as a client sees it: the gateway binary
// on loopback, rows inserted over HTTP in batches, then dense, sparse and
// hybrid searches sent one after another over one kept-alive connection. The
// rows and queries are table_bench's (about 500 bytes of made-up words, three
// words per query), so the two show what HTTP adds to the store's own time.
// Reports the client's median and p95 per mode, and the gateway's CPU time
// per query on average (steadier than wall time on a busy machine).
//
//   gateway_search_bench [rows=40000] [queries=200] [batch=100] [gateway_binary]
//
// A gateway binary given (a Release build, say) is run in place of the one
// built beside the benchmark.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "gateway_process.h"
#include "proc_stats.h"

using tarnwick::local_gateway::bench::Percentile;
using tarnwick::local_gateway::bench::TextMaker;
using tarnwick::testing::CpuSeconds;
using tarnwick::testing::GatewayProcess;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kKey[] = "bench-key";

int Run(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 40000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 200;
  const int batch = argc > 3 ? std::atoi(argv[3]) : 100;
  if (argc > 4) tarnwick::testing::UseGatewayBinary(argv[4]);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarnwick-search-bench-" + std::to_string(std::random_device()()));
  int status = 0;
  {
    GatewayProcess gateway(dir, kKey);
    if (gateway.base_url().empty()) {
      std::fprintf(stderr, "the gateway did not start\n");
      return 1;
    }
    httplib::Client client("127.0.0.1", gateway.port());
    client.set_keep_alive(true);
    // As libcurl does by default: a request written in two parts must not
    // wait for the peer's delayed acknowledgement of the first.
    client.set_tcp_nodelay(true);
    client.set_read_timeout(120, 0);
    const httplib::Headers headers{{"api-key", kKey}};
    // The answer's status (0 when none came); anything but 200 is reported,
    // unless it is `expected`.
    const auto send = [&](const char* path, const Json& body, int expected = 200) {
      auto result = client.Post(path, headers, body.dump(), "application/json");
      if (result && result->status == expected) return expected;
      if (!result || result->status != 200) {
        std::fprintf(stderr, "%s failed: %s\n", path,
                     result ? result->body.c_str() : httplib::to_string(result.error()).c_str());
        return result ? result->status : 0;
      }
      return 200;
    };
    const auto post = [&](const char* path, const Json& body) { return send(path, body) == 200; };

    TextMaker maker(42, 5000);
    const Json config = {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
                         {{"embedding_type", "sparse"}, {"embedding_target", "sparse_vector"}}};
    const auto insert_start = Clock::now();
    const double insert_cpu_start = CpuSeconds(gateway.pid());
    for (int first = 0; first < rows; first += batch) {
      Json data = Json::array();
      for (int i = first; i < std::min(rows, first + batch); ++i) {
        data.push_back({{"id", "doc-" + std::to_string(i / 100) + "-" + std::to_string(i % 100)},
                        {"text", maker.Text(500)},
                        {"metadata", {{"doc_name", "doc-" + std::to_string(i / 100) + ".pdf"}}}});
      }
      if (!post("/v2/data/embedding", {{"data", std::move(data)},
                                       {"embedding_source", "text"},
                                       {"embedding_config", config}})) {
        return 1;
      }
    }
    const double insert_seconds =
        std::chrono::duration<double>(Clock::now() - insert_start).count();
    std::printf("insert: %d rows in batches of %d over HTTP: %.0f rows/s (gateway CPU %.2f s)\n",
                rows, batch, rows / insert_seconds, CpuSeconds(gateway.pid()) - insert_cpu_start);

    for (const std::string mode : {"dense", "sparse", "hybrid"}) {
      std::vector<double> latencies;
      int refused = 0;
      const double cpu_start = CpuSeconds(gateway.pid());
      for (int q = 0; q < queries && status == 0; ++q) {
        const std::string text = maker.Word() + " " + maker.Word() + " " + maker.Word();
        Json request{{"search_mode", mode}, {"top_k", 5}, {"projection", "id, text, metadata"}};
        if (mode != "sparse") {
          request["dense"] = {
              {"column", "dense_vector"}, {"text", {text}}, {"parameters", {{"ef_search", 150}}}};
        }
        if (mode != "dense") {
          request["sparse"] = {{"column", "sparse_vector"},
                               {"text", {text}},
                               {"parameters", {{"k", 1.2}, {"b", 0.75}}}};
        }
        if (mode == "hybrid") request["fusion"] = {{"type", "rrf"}, {"parameters", {{"k", 60}}}};
        const auto start = Clock::now();
        const int answered = send("/v2/data/search", request, 400);
        // Some made-up words ("an", "to") are stop words: a query of those
        // alone is refused, and another is drawn.
        if (answered == 400 && ++refused <= queries) {
          --q;
          continue;
        }
        if (answered != 200) status = 1;
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      if (status != 0) break;
      std::printf(
          "search %-6s at the client: %d queries, median %.2f ms, p95 %.2f ms; gateway CPU "
          "%.2f ms a query\n",
          mode.c_str(), queries, Percentile(latencies, 0.5), Percentile(latencies, 0.95),
          (CpuSeconds(gateway.pid()) - cpu_start) * 1e3 / queries);
    }
  }
  std::filesystem::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "gateway_search_bench: %s\n", error.what());
    return 1;
  }
}
