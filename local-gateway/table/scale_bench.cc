// Measures search at scale: a table of N chunks of about 60 words,
// inserted in batches, then searched with six-word queries cut from stored
// chunks, through the approximate index and by exact scan, alternately, on the
// same table (two stores open on one file). Not a test; run it from a Release
// build:
//   scale_bench [rows=100000] [queries=200] [batch=1000] [approximate_from]
//               [ef_search,...] [corpus=FILE] [model_dims=0]
// approximate_from empty: the store's default for the embedding (a model's
// vectors from 600,000 rows, the built-in embedding's never).
// With several ef_search values, each is measured against the same exact run.
// With a corpus (one chunk a line, e.g. from quality/make_scale_corpus.py),
// the rows are its lines, taken evenly across the file, instead of words
// drawn at random. With model_dims, the vectors are dense ones of that length
// that the store takes for a model's (see ProjectedEmbedder).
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
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "embedder.h"
#include "table_store.h"
#include "text_embedding.h"

using tarnwick::local_gateway::Embedder;
using tarnwick::local_gateway::EmbeddingFailure;
using tarnwick::local_gateway::Json;
using tarnwick::local_gateway::TableAnswer;
using tarnwick::local_gateway::TableLimits;
using tarnwick::local_gateway::TableStore;
using tarnwick::local_gateway::bench::DiskMegabytes;
using tarnwick::local_gateway::bench::Percentile;
using tarnwick::local_gateway::bench::ProcessCpuMilliseconds;
using tarnwick::local_gateway::bench::ResidentMegabytes;
using tarnwick::local_gateway::bench::TextMaker;
using Clock = std::chrono::steady_clock;

namespace {

std::string Join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) text += (text.empty() ? "" : " ") + words[i];
  return text;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string RowId(int i) { return "chunk-" + std::to_string(i); }

// Vectors shaped like a model's, for measuring the store's path for them
// (rows scanned row by row, no rescoring by exact features) without a model:
// the built-in embedding's vectors, whose neighbours follow the texts, times
// a fixed Gaussian matrix, so that every one of `dims` values is used.
class ProjectedEmbedder final : public Embedder {
 public:
  explicit ProjectedEmbedder(int dims)
      : base_(tarnwick::local_gateway::MakeLocalEmbedder()),
        dims_(dims),
        matrix_(static_cast<std::size_t>(base_->Dimensions()) * static_cast<std::size_t>(dims)) {
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    for (float& value : matrix_) value = normal(random);
  }
  std::string ModelName() const override { return "projected-" + std::to_string(dims_); }
  int Dimensions() const override { return dims_; }
  std::string Describe() const override { return "the model '" + ModelName() + "'"; }
  tl::expected<tarnwick::local_gateway::Vectors, EmbeddingFailure> Embed(
      const std::vector<std::string>& texts,
      const tarnwick::local_gateway::StopCheck& stop) const override {
    auto vectors = base_->Embed(texts, stop);
    if (vectors) {
      for (auto& vector : *vectors) vector = Project(vector);
    }
    return vectors;
  }
  tl::expected<std::vector<float>, EmbeddingFailure> EmbedQuery(
      const std::string& text, const tarnwick::local_gateway::TermWeight& weight,
      const tarnwick::local_gateway::StopCheck& stop) const override {
    auto vector = base_->EmbedQuery(text, weight, stop);
    if (vector) *vector = Project(*vector);
    return vector;
  }

 private:
  std::vector<float> Project(const std::vector<float>& in) const {
    std::vector<float> out(static_cast<std::size_t>(dims_), 0.0f);
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (in[i] == 0.0f) continue;
      const float* row = &matrix_[i * static_cast<std::size_t>(dims_)];
      for (int j = 0; j < dims_; ++j) out[j] += in[i] * row[j];
    }
    tarnwick::local_gateway::NormaliseVector(&out);
    return out;
  }
  std::shared_ptr<const Embedder> base_;
  int dims_;
  std::vector<float> matrix_;
};

struct Timings {
  std::vector<double> wall;
  std::vector<double> cpu;
  int found = 0;  // queries whose source chunk is in the top 10
};

void Print(const char* name, const Timings& t, const char* mode = "dense ") {
  std::printf(
      "%s%-7s: median %.2f ms, p95 %.2f ms, CPU median %.2f ms, p95 %.2f ms; source in top "
      "10 for %.1f %% of %zu queries\n",
      mode, name, Percentile(t.wall, 0.5), Percentile(t.wall, 0.95), Percentile(t.cpu, 0.5),
      Percentile(t.cpu, 0.95), 100.0 * t.found / static_cast<double>(t.wall.size()), t.wall.size());
}

}  // namespace

int Run(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 200;
  const int batch = argc > 3 ? std::atoi(argv[3]) : 1000;
  TableLimits limits;
  // Empty: the store's own default for the embedding.
  if (argc > 4 && argv[4][0] != '\0') {
    limits.approximate_from_rows = std::strtoull(argv[4], nullptr, 10);
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarnwick-scale-bench-" + std::to_string(std::random_device()()));
  const auto file = dir / "table.db";
  std::shared_ptr<const Embedder> embedder;
  if (argc > 7 && std::atoi(argv[7]) > 0) {
    embedder = std::make_shared<ProjectedEmbedder>(std::atoi(argv[7]));
  }
  auto opened = TableStore::Open(file, limits, embedder);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().c_str());
    return 1;
  }
  // Words drawn by Zipf's law from a vocabulary as large as Heaps' law gives
  // English text of this length (44 n^0.49 for n words), so that six words cut
  // from a chunk are about as rare together as in real text. (A fixed 20,000
  // drawn with repeats held about 8,000 different words: at 100,000 rows even
  // the exact BM25 ranking found the source of only 82 % of the queries.)
  const auto vocabulary = static_cast<std::size_t>(
      std::max(20000.0, 44.0 * std::pow(60.0 * static_cast<double>(rows), 0.49)));
  TextMaker maker(42, vocabulary, true);
  std::vector<std::string> corpus;
  if (argc > 6 && argv[6][0] != '\0') {
    std::ifstream in(argv[6]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) corpus.push_back(std::move(line));
    }
    if (corpus.size() < static_cast<std::size_t>(rows)) {
      std::fprintf(stderr, "%s holds %zu chunks, fewer than %d\n", argv[6], corpus.size(), rows);
      return 1;
    }
  }
  const auto chunk_words = [&](int i) {
    if (corpus.empty()) return maker.Words(60);
    std::vector<std::string> words;
    const std::string& line = corpus[static_cast<std::size_t>(i) * corpus.size() / rows];
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t end = std::min(line.find(' ', at), line.size());
      if (end > at) words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    return words;
  };
  const double resident_before = ResidentMegabytes();
  // Query i is cut from row i * rows / queries, at a random place.
  std::vector<std::string> query_texts;
  std::vector<int> query_rows;

  const Json config = {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
                       {{"embedding_type", "sparse"}, {"embedding_target", "sparse_vector"}}};
  const auto insert_start = Clock::now();
  const double insert_cpu_start = ProcessCpuMilliseconds();
  auto stretch_start = insert_start;
  double stretch_cpu_start = insert_cpu_start;
  const int stretch = std::max(batch, rows / 10);
  for (int first = 0; first < rows; first += batch) {
    Json data = Json::array();
    for (int i = first; i < std::min(rows, first + batch); ++i) {
      const std::vector<std::string> words = chunk_words(i);
      if (static_cast<long long>(query_rows.size()) * rows < static_cast<long long>(i) * queries ||
          (query_rows.empty() && i == 0)) {
        const auto at =
            std::uniform_int_distribution<std::size_t>(0, words.size() - 6)(maker.random());
        query_texts.push_back(Join(words, at, at + 6));
        query_rows.push_back(i);
      }
      data.push_back({{"id", RowId(i)}, {"text", Join(words, 0, words.size())}});
    }
    const TableAnswer answer = (*opened)->Insert(
        {{"data", std::move(data)}, {"embedding_source", "text"}, {"embedding_config", config}});
    if (answer.status != 200) {
      std::fprintf(stderr, "insert failed: %s\n", answer.body.dump().c_str());
      return 1;
    }
    const int done = std::min(rows, first + batch);
    if (done % stretch == 0 || done == rows) {
      const double cpu = ProcessCpuMilliseconds();
      std::printf("insert: rows %d..%d: %.0f rows/s (CPU of the process %.2f s)\n", done - stretch,
                  done, stretch / Seconds(stretch_start), (cpu - stretch_cpu_start) / 1e3);
      std::fflush(stdout);
      stretch_start = Clock::now();
      stretch_cpu_start = cpu;
    }
  }
  const double insert_seconds = Seconds(insert_start);
  std::printf("insert: %d rows in batches of %d: %.2f s, %.0f rows/s (CPU %.2f s)\n", rows, batch,
              insert_seconds, rows / insert_seconds,
              (ProcessCpuMilliseconds() - insert_cpu_start) / 1e3);
  auto catch_up = Clock::now();
  (*opened)->AwaitDenseIndexes();
  std::printf("approximate index caught up %.2f s after the last insert\n", Seconds(catch_up));

  // Reopened: the vectors are loaded, then the graph is built in the
  // background; its build time is from the open to the graph holding every row.
  opened->reset();
  malloc_trim(0);
  const auto reopen_start = Clock::now();
  const double reopen_cpu_start = ProcessCpuMilliseconds();
  opened = TableStore::Open(file, limits, embedder);
  if (!opened) {
    std::fprintf(stderr, "reopen failed: %s\n", opened.error().c_str());
    return 1;
  }
  const double loaded = Seconds(reopen_start);
  (*opened)->AwaitDenseIndexes();
  std::printf(
      "reopened: vectors loaded in %.2f s, approximate index built in %.2f s more (CPU of "
      "the process %.2f s for both)\n",
      loaded, Seconds(reopen_start) - loaded, (ProcessCpuMilliseconds() - reopen_cpu_start) / 1e3);
  malloc_trim(0);
  const double resident = ResidentMegabytes();
  std::printf("disk %.1f MB; resident %.1f MB, %.0f bytes per row above the empty store\n",
              DiskMegabytes(dir), resident, (resident - resident_before) * 1024.0 * 1024.0 / rows);

  TableLimits exact_limits;
  exact_limits.approximate_from_rows = std::numeric_limits<std::size_t>::max();
  auto exact = TableStore::Open(file, exact_limits, embedder);
  if (!exact) {
    std::fprintf(stderr, "open failed: %s\n", exact.error().c_str());
    return 1;
  }
  // Sparse search is measured on the exact store once its terms are in memory.
  const auto terms_start = Clock::now();
  (*exact)->AwaitSparseIndexes();
  std::printf("terms loaded %.2f s after the open\n", Seconds(terms_start));
  // Each ef_search given (0: the index's default) against the exact scan.
  std::vector<int> breadths;
  for (const char* at = argc > 5 && argv[5][0] != '\0' ? argv[5] : "0"; *at != '\0';) {
    char* end = nullptr;
    breadths.push_back(static_cast<int>(std::strtol(at, &end, 10)));
    at = *end == ',' ? end + 1 : end;
    if (end == at && *at != '\0') break;
  }
  // The stores answer the same queries alternately, so that a busy machine
  // slows both alike.
  struct Approximate {
    Timings times;
    double overlap = 0;      // by row
    double tie_overlap = 0;  // rows tied with the exact 10th score count
  };
  std::vector<Approximate> approximate(breadths.size());
  Timings exact_times;
  Timings sparse_times;
  const auto search = [](TableStore& store, const std::string& text, int breadth, Timings* times,
                         int source, std::set<std::string>* ids, std::vector<double>* scores,
                         const char* mode = "dense") {
    Json request{{"search_mode", mode}, {"top_k", 10}, {"projection", "id"}};
    request[mode] = {{"column", std::string(mode) + "_vector"}, {"text", {text}}};
    if (breadth > 0) request["dense"]["parameters"] = {{"ef_search", breadth}};
    const double cpu_start = ProcessCpuMilliseconds();
    const auto start = Clock::now();
    const TableAnswer answer = store.Search(request);
    const double wall = Seconds(start) * 1e3;
    const double cpu = ProcessCpuMilliseconds() - cpu_start;
    if (answer.status != 200) {
      if (answer.status != 400) {
        std::fprintf(stderr, "search failed: %s\n", answer.body.dump().c_str());
      }
      return answer.status;
    }
    // Only answered queries count, so that a refused one is in no figure.
    times->wall.push_back(wall);
    times->cpu.push_back(cpu);
    for (const Json& result : answer.body["data"]["results"]) {
      ids->insert(result["id"].get<std::string>());
      scores->push_back(result["score"].get<double>());
    }
    times->found += ids->count(RowId(source)) != 0 ? 1 : 0;
    return 200;
  };
  // Six tokens cut from a corpus's code can hold no word at all ("= ( ) {"):
  // such queries are refused, and left out of every figure.
  int wordless = 0;
  for (std::size_t q = 0; q < query_texts.size(); ++q) {
    std::set<std::string> exact_ids;
    std::vector<double> exact_scores;
    if (const int status = search(**exact, query_texts[q], 0, &exact_times, query_rows[q],
                                  &exact_ids, &exact_scores);
        status != 200) {
      if (status != 400) return 1;
      ++wordless;
      continue;
    }
    std::set<std::string> sparse_ids;
    std::vector<double> sparse_scores;
    if (search(**exact, query_texts[q], 0, &sparse_times, query_rows[q], &sparse_ids,
               &sparse_scores, "sparse") != 200) {
      return 1;
    }
    for (std::size_t b = 0; b < breadths.size(); ++b) {
      std::set<std::string> ids;
      std::vector<double> scores;
      if (search(**opened, query_texts[q], breadths[b], &approximate[b].times, query_rows[q], &ids,
                 &scores) != 200) {
        return 1;
      }
      const double want = static_cast<double>(std::max<std::size_t>(exact_ids.size(), 1));
      std::size_t shared = 0;
      for (const std::string& id : ids) shared += exact_ids.count(id);
      approximate[b].overlap += static_cast<double>(shared) / want;
      std::size_t good = 0;
      for (const double score : scores) {
        good += !exact_scores.empty() && score >= exact_scores.back() - 1e-9 ? 1 : 0;
      }
      approximate[b].tie_overlap += static_cast<double>(good) / want;
    }
  }
  if (wordless > 0) std::printf("%d queries without a word to search for left out\n", wordless);
  Print("exact", exact_times);
  Print("", sparse_times, "sparse ");
  const auto n = static_cast<double>(exact_times.wall.size());
  for (std::size_t b = 0; b < breadths.size(); ++b) {
    const std::string name = "ef " + std::to_string(breadths[b]);
    Print(name.c_str(), approximate[b].times);
    std::printf(
        "  recall@10 against exact: %.4f by row, %.4f counting rows tied with the exact 10th "
        "score\n",
        approximate[b].overlap / n, approximate[b].tie_overlap / n);
  }
  exact->reset();
  opened->reset();
  std::filesystem::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "scale_bench: %s\n", error.what());
    return 1;
  }
}
