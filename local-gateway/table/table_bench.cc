// Measures the TABLE store on a table of realistic size: insert throughput,
// size on disk, resident memory, and search latency per mode; then the same
// table reopened (indexes loaded from disk). Not a test; run it from a Release
// build:
//   table_bench [rows=10000] [queries=200] [batch=100] [modes=dense,sparse,hybrid]
// With TARNWICK_BENCH_DIR set, the table is kept in that folder, and a table
// already there with at least `rows` rows is searched without inserting more
// (a million rows take minutes to insert).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "table_store.h"
#include "text_analysis.h"

using tarnwick::local_gateway::Json;
using tarnwick::local_gateway::TableAnswer;
using tarnwick::local_gateway::TableStore;
using tarnwick::local_gateway::bench::DiskMegabytes;
using tarnwick::local_gateway::bench::Percentile;
using tarnwick::local_gateway::bench::ProcessCpuMilliseconds;
using tarnwick::local_gateway::bench::ResidentMegabytes;
using tarnwick::local_gateway::bench::TextMaker;
using Clock = std::chrono::steady_clock;

namespace {}  // namespace

int Run(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 200;
  const int batch = argc > 3 ? std::atoi(argv[3]) : 100;
  const std::string modes = argc > 4 ? argv[4] : "dense,sparse,hybrid";
  const char* kept_dir = std::getenv("TARNWICK_BENCH_DIR");
  const auto dir = kept_dir != nullptr
                       ? std::filesystem::path(kept_dir)
                       : std::filesystem::temp_directory_path() /
                             ("tarnwick-table-bench-" + std::to_string(std::random_device()()));
  auto opened = TableStore::Open(dir / "table.db");
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
    return 1;
  }
  TextMaker maker(42, 5000);
  const double resident_before = ResidentMegabytes();
  const double mapped_before = ResidentMegabytes("RssFile:");

  const Json config = {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
                       {{"embedding_type", "sparse"}, {"embedding_target", "sparse_vector"}}};
  const TableAnswer counted = (*opened)->IndexedRowCount();
  const int present =
      counted.status == 200 ? counted.body["data"].value("indexed_row_count", 0) : 0;
  const auto insert_start = Clock::now();
  const double insert_cpu_start = ProcessCpuMilliseconds();
  for (int first = present >= rows ? rows : 0; first < rows; first += batch) {
    Json data = Json::array();
    for (int i = first; i < std::min(rows, first + batch); ++i) {
      char sequence[16];
      std::snprintf(sequence, sizeof(sequence), "%04d", i % 100);
      data.push_back(
          {{"id", "doc-" + std::to_string(i / 100) + "\x1e" + sequence},
           {"text", maker.Text(500)},
           {"metadata",
            {{"doc_name", "doc-" + std::to_string(i / 100) + ".pdf"}, {"page", i % 100 + 1}}}});
    }
    const TableAnswer answer = (*opened)->Insert(
        {{"data", std::move(data)}, {"embedding_source", "text"}, {"embedding_config", config}});
    if (answer.status != 200) {
      std::fprintf(stderr, "insert failed: %s\n", answer.body.dump().c_str());
      return 1;
    }
  }
  const double insert_seconds = std::chrono::duration<double>(Clock::now() - insert_start).count();
  const double insert_cpu_seconds = (ProcessCpuMilliseconds() - insert_cpu_start) / 1e3;
  std::printf(
      "insert: %d rows in batches of %d: %.2f s, %.0f rows/s (CPU %.2f s, %.0f rows per CPU "
      "second)\n",
      rows, batch, insert_seconds, rows / insert_seconds, insert_cpu_seconds,
      rows / insert_cpu_seconds);

  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      // Reopened: the dense vectors are read back from disk into memory.
      opened->reset();
      const auto reopen_start = Clock::now();
      opened = TableStore::Open(dir / "table.db");
      if (!opened) {
        std::fprintf(stderr, "reopen failed: %s\n", opened.error().c_str());
        return 1;
      }
      std::printf("reopened in %.2f s\n",
                  std::chrono::duration<double>(Clock::now() - reopen_start).count());
    }
    TableStore& store = **opened;
    // The full-text terms are loaded into memory after open; until then
    // searches read the full-text table.
    const auto load_start = Clock::now();
    store.AwaitSparseIndexes();
    std::printf("full-text terms in memory after %.2f s more\n",
                std::chrono::duration<double>(Clock::now() - load_start).count());
    // Heap the closed store freed but the allocator still holds is not the
    // reopened store's: give it back before measuring.
    malloc_trim(0);
    const double resident = ResidentMegabytes();
    const double mapped = ResidentMegabytes("RssFile:");
    std::printf(
        "disk %.1f MB, resident %.1f MB of which %.1f MB mapped file pages (%.0f bytes per row "
        "above the empty store, %.0f without mapped pages)\n",
        DiskMegabytes(dir), resident, mapped, (resident - resident_before) * 1024.0 * 1024.0 / rows,
        (resident - mapped - (resident_before - mapped_before)) * 1024.0 * 1024.0 / rows);
    for (const std::string mode : {"dense", "sparse", "hybrid"}) {
      if (modes.find(mode) == std::string::npos) continue;
      std::vector<double> latencies;
      std::vector<double>
          cpu_times;  // every thread of the process: steadier than wall time on a busy machine
      std::size_t found = 0;
      for (int q = 0; q < queries; ++q) {
        // Some made-up words ("an", "to") are stop words; a query of those
        // alone is refused, so it is drawn again.
        std::string text;
        do {
          text = maker.Word() + " " + maker.Word() + " " + maker.Word();
        } while (tarnwick::local_gateway::AnalyzeToTerms(text).empty());
        Json request{{"search_mode", mode}, {"top_k", 5}, {"projection", "id, text, metadata"}};
        if (mode != "sparse") request["dense"] = {{"column", "dense_vector"}, {"text", {text}}};
        if (mode != "dense") {
          request["sparse"] = {{"column", "sparse_vector"},
                               {"text", {text}},
                               {"parameters", {{"k", 1.2}, {"b", 0.75}}}};
        }
        if (mode == "hybrid") request["fusion"] = {{"type", "rrf"}, {"parameters", {{"k", 60}}}};
        const double cpu_start = ProcessCpuMilliseconds();
        const auto start = Clock::now();
        const TableAnswer answer = store.Search(request);
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        cpu_times.push_back(ProcessCpuMilliseconds() - cpu_start);
        if (answer.status != 200) {
          std::fprintf(stderr, "search failed: %s\n", answer.body.dump().c_str());
          return 1;
        }
        found += answer.body["data"]["results"].size();
      }
      std::printf(
          "search %-6s: %d queries, median %.2f ms, p95 %.2f ms, CPU median %.2f ms (%.1f "
          "rows/answer)\n",
          mode.c_str(), queries, Percentile(latencies, 0.5), Percentile(latencies, 0.95),
          Percentile(cpu_times, 0.5), static_cast<double>(found) / queries);
    }
  }
  opened->reset();
  if (kept_dir == nullptr) std::filesystem::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "table_bench: %s\n", error.what());
    return 1;
  }
}
