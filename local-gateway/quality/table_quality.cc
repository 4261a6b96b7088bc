// Ranking quality of the TABLE search on a known-item set: for each query, the
// rank of the one row written for it. Prints MRR@10 and recall@10 per mode, so
// that a change which ranks worse is seen. Not a test: no threshold here.
//
//   table_quality <set.jsonl>... [--engine=store|modules] [--dense-weight=W]
//                                [--query-idf] [--depth=N]
//
// The set's lines are {"id", "text"} rows and {"query", "answer"} queries.
// store: the whole TableStore through its API (what the gateway serves).
// modules: the analysis, tokenizer, embedding, vector index and fusion wired
// directly over an in-memory SQLite database, for trying their settings.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "analyzer_tokenizer.h"
#include "bm25_function.h"
#include "dense_vector_index.h"
#include "rank_fusion.h"
#include "table_store.h"
#include "text_analysis.h"
#include "text_embedding.h"

using namespace tarnwick::local_gateway;

namespace {

// `answer` holds the id of the single row that counts as a hit; it is compared with result ids, so
// a near match earns nothing.
struct Query {
  std::string text;
  std::string answer;
};

// RunModules uses a row's position in `rows` as its rowid in both indexes and turns a hit back
// into an id through it, so the order must not change once indexing has begun.
struct KnownItemSet {
  std::vector<std::pair<std::string, std::string>> rows;  // id, text
  std::vector<Query> queries;
};

// Appends to `set`. A line with a "query" key becomes a query, any other non-empty line a row.
// False means only that the file could not be opened.
bool Load(const char* path, KnownItemSet* set) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const Json item = Json::parse(line);
    if (item.contains("query")) {
      set->queries.push_back({item["query"], item["answer"]});
    } else {
      set->rows.emplace_back(item["id"], item["text"]);
    }
  }
  return true;
}

// Sums for one mode, averaged when printed. Ranks 1, 4 and 0 give a reciprocal sum of 1.25, 2
// found and 3 queries: MRR 0.4167, recall 0.6667.
struct Score {
  double reciprocal_rank_sum = 0;
  int found = 0;
  int queries = 0;
  void Add(int rank) {  // 1-based, 0 when not in the top 10
    // Counted before the rank is looked at, so a miss pulls both averages down.
    ++queries;
    if (rank > 0 && rank <= 10) {
      reciprocal_rank_sum += 1.0 / rank;
      ++found;
    }
  }
};

// Only RunModules receives these; RunStore gets the set alone, so the weight, idf and depth
// settings have no effect with the store engine.
struct Options {
  std::string engine = "modules";
  double dense_weight = 1.0;
  bool query_idf = false;
  // Rows that the dense and the sparse ranking each bring to the fusion. Below 10 it also shortens
  // what those two modes are scored on.
  std::size_t depth = 100;
};

// These names are sent to the store as `search_mode` and are also the keys of the score map, so
// the literals at the end of RunModules must match them.
constexpr const char* kModes[] = {"dense", "sparse", "hybrid"};

// Ranks of each query's answer per mode, through the store's API.
std::map<std::string, Score> RunStore(const KnownItemSet& set) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarnwick-quality-" + std::to_string(std::random_device()()));
  auto store = TableStore::Open(dir / "table.db");
  std::map<std::string, Score> scores;
  if (!store) {
    std::fprintf(stderr, "open failed: %s\n", store.error().c_str());
    return scores;
  }
  const Json config = {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
                       {{"embedding_type", "sparse"}, {"embedding_target", "sparse_vector"}}};
  // The upper bound is cut for the last batch: 250 rows go in as 0-99, 100-199 and 200-249.
  for (std::size_t first = 0; first < set.rows.size(); first += 100) {
    Json data = Json::array();
    for (std::size_t i = first; i < std::min(set.rows.size(), first + 100); ++i) {
      data.push_back({{"id", set.rows[i].first}, {"text", set.rows[i].second}});
    }
    const TableAnswer answer = (*store)->Insert(
        {{"data", std::move(data)}, {"embedding_source", "text"}, {"embedding_config", config}});
    if (answer.status != 200) std::fprintf(stderr, "insert: %s\n", answer.body.dump().c_str());
  }
  for (const std::string mode : kModes) {
    for (const Query& query : set.queries) {
      Json request{{"search_mode", mode}, {"top_k", 10}, {"projection", "id"}};
      // Both parts go out in every mode, so the three requests for a query differ in `search_mode`
      // alone.
      request["dense"] = {{"column", "dense_vector"}, {"text", {query.text}}};
      request["sparse"] = {{"column", "sparse_vector"}, {"text", {query.text}}};
      const TableAnswer answer = (*store)->Search(request);
      int rank = 0;
      // Any other status leaves the rank at 0 and counts as a miss, which keeps the number of
      // queries equal across the modes.
      if (answer.status == 200) {
        const Json& results = answer.body["data"]["results"];
        for (std::size_t i = 0; i < results.size(); ++i) {
          if (results[i]["id"] == query.answer) {
            rank = static_cast<int>(i) + 1;
            break;
          }
        }
      }
      scores[mode].Add(rank);
    }
  }
  // The store is let go before its directory is deleted, so the database is not removed while
  // still in use.
  store->reset();
  std::filesystem::remove_all(dir);
  return scores;
}

// The same three modes from the modules alone, over an in-memory database.
std::map<std::string, Score> RunModules(const KnownItemSet& set, const Options& options) {
  std::map<std::string, Score> scores;
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // Both registrations come before the SQL that names them: the table below asks for the tokenizer
  // when it is created, and the search statement asks for the ranking function when it is
  // prepared.
  std::string error = RegisterAnalyzerTokenizer(db);
  if (error.empty()) error = RegisterBm25Function(db);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return scores;
  }
  // The 'row' vocabulary table has one line per term, whose `doc` column is the number of rows
  // holding that term; the idf below reads it. BEGIN puts all inserts into one transaction, closed
  // by the COMMIT after the loop.
  sqlite3_exec(db,
               "CREATE VIRTUAL TABLE f USING fts5(body, tokenize = 'tarnwick_analyzer');"
               "CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, f, 'row');"
               "BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO f(rowid, body) VALUES(?, ?)", -1, &insert, nullptr);
  DenseVectorIndex index(kEmbeddingDims);
  DenseVectorIndex::Batch batch;
  for (std::size_t i = 0; i < set.rows.size(); ++i) {
    const std::string& text = set.rows[i].second;
    // A statement that has been stepped takes new bindings only after a reset.
    sqlite3_reset(insert);
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC makes SQLite use the text in place; it belongs to `set`, which outlives the
    // statement.
    sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(insert);
    batch.Put(static_cast<std::int64_t>(i), EmbedText(text).data(), kEmbeddingDims);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  index.Apply(batch);

  sqlite3_stmt* search = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid, tarnwick_bm25(f, 1.2, 0.75) FROM f WHERE f MATCH ?", -1,
                     &search, nullptr);
  sqlite3_stmt* frequency = nullptr;
  sqlite3_prepare_v2(db, "SELECT doc FROM temp.v WHERE term = ?", -1, &frequency, nullptr);
  const double rows = static_cast<double>(set.rows.size());
  // Weight of a term by how few rows hold it. With 1000 rows, a term in 10 of them gets ln(1 +
  // 990.5 / 10.5), about 4.56, and an unknown term ln(2002), about 7.60. The 1 inside the
  // logarithm keeps the weight above zero even for a term found in every row.
  const TermWeight idf = [&](std::string_view term) {
    sqlite3_reset(frequency);
    sqlite3_bind_text(frequency, 1, term.data(), static_cast<int>(term.size()), SQLITE_STATIC);
    const double n =
        sqlite3_step(frequency) == SQLITE_ROW ? sqlite3_column_double(frequency, 0) : 0;
    return std::log(1.0 + (rows - n + 0.5) / (n + 0.5));
  };
  // Turns rowids back into ids and looks at the first 10 places only; 0 stands for a miss, as
  // Score::Add expects.
  auto rank_of = [&](const ScoredRows& ranking, const std::string& answer) {
    for (std::size_t i = 0; i < ranking.size() && i < 10; ++i) {
      if (set.rows[static_cast<std::size_t>(ranking[i].second)].first == answer) {
        return static_cast<int>(i) + 1;
      }
    }
    return 0;
  };
  const auto snapshot = index.Snapshot();
  for (const Query& query : set.queries) {
    // The rows were embedded without a weight argument, so --query-idf changes the query's vector
    // only.
    const std::vector<float> vector = EmbedText(query.text, options.query_idf ? idf : TermWeight());
    const ScoredRows dense = snapshot->TopK(vector.data(), options.depth, nullptr);
    ScoredRows sparse;
    const std::string match = AnalyzedMatchExpression(query.text, 1024);
    // A query that leaves no terms after analysis skips the SQL. Its sparse ranking stays empty,
    // which is a miss for sparse, and hybrid then rests on the dense ranking.
    if (!match.empty()) {
      sqlite3_reset(search);
      sqlite3_bind_text(search, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
      while (sqlite3_step(search) == SQLITE_ROW) {
        // Score first, rowid second: the reverse of the SELECT's column order, but what the sort
        // and `rank_of` read.
        sparse.emplace_back(sqlite3_column_double(search, 1), sqlite3_column_int64(search, 0));
      }
      // Only the part that is kept gets sorted: with 300 matches and a depth of 100, the best 100
      // are ordered and the rest dropped. Equal scores go to the lower rowid, so repeated runs
      // rank alike.
      const std::size_t shown = std::min(options.depth, sparse.size());
      std::partial_sort(sparse.begin(), sparse.begin() + static_cast<std::ptrdiff_t>(shown),
                        sparse.end(), [](const auto& a, const auto& b) {
                          return a.first != b.first ? a.first > b.first : a.second < b.second;
                        });
      sparse.resize(shown);
    }
    // Reciprocal rank fusion works from positions, not scores, so BM25 and vector scores need no
    // common scale. The sparse weight is fixed at 1.0, which makes --dense-weight the ratio
    // between the two.
    const ScoredRows hybrid =
        FuseReciprocalRanks({{&dense, options.dense_weight}, {&sparse, 1.0}}, 60.0, 10);
    scores["dense"].Add(rank_of(dense, query.answer));
    scores["sparse"].Add(rank_of(sparse, query.answer));
    scores["hybrid"].Add(rank_of(hybrid, query.answer));
  }
  sqlite3_finalize(search);
  sqlite3_finalize(frequency);
  sqlite3_close(db);
  return scores;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Each `substr` offset below is the length of its prefix, 9 here, and must change with it. An
    // argument that matches no option is taken for a file name, so a misspelt option ends in
    // "cannot read".
    if (arg.rfind("--engine=", 0) == 0) {
      options.engine = arg.substr(9);
    } else if (arg.rfind("--dense-weight=", 0) == 0) {
      options.dense_weight = std::stod(arg.substr(15));
    } else if (arg == "--query-idf") {
      options.query_idf = true;
    } else if (arg.rfind("--depth=", 0) == 0) {
      options.depth = std::stoul(arg.substr(8));
    } else {
      files.push_back(argv[i]);
    }
  }
  for (const char* file : files) {
    // A fresh set per file: each is indexed and scored on its own.
    KnownItemSet set;
    if (!Load(file, &set)) {
      std::fprintf(stderr, "cannot read %s\n", file);
      return 1;
    }
    // Only the exact word "store" picks the store; any other engine name runs the modules.
    const auto scores = options.engine == "store" ? RunStore(set) : RunModules(set, options);
    std::printf("%s: %zu rows, %zu queries, engine %s\n",
                std::filesystem::path(file).filename().c_str(), set.rows.size(), set.queries.size(),
                options.engine.c_str());
    for (const std::string mode : kModes) {
      const auto it = scores.find(mode);
      // An entry exists only once Score::Add has run for that mode, so the divisions below have at
      // least one query. A set without queries, or a store that failed to open, prints no mode
      // lines.
      if (it == scores.end()) continue;
      std::printf("  %-6s MRR@10 %.4f  recall@10 %.4f\n", mode.c_str(),
                  it->second.reciprocal_rank_sum / it->second.queries,
                  static_cast<double>(it->second.found) / it->second.queries);
    }
  }
  return 0;
}
