#include "bm25_function.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "sqlite_handle.h"

namespace tarnwick::local_gateway {
namespace {

// Collection statistics, computed once per query and kept as FTS5 aux data.
struct QueryStats {
  std::vector<double> idf;  // per phrase of the MATCH expression
  double average_length = 0.0;
};

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<std::int64_t*>(user);
  return SQLITE_OK;
}

QueryStats* LoadStats(const Fts5ExtensionApi* api, Fts5Context* ctx,
                      const std::vector<double>* known_idf, int* rc) {
  if (auto* stats = static_cast<QueryStats*>(api->xGetAuxdata(ctx, 0))) return stats;
  auto* stats = new QueryStats;
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  *rc = api->xRowCount(ctx, &rows);
  if (*rc == SQLITE_OK) *rc = api->xColumnTotalSize(ctx, -1, &tokens);
  const int phrases = api->xPhraseCount(ctx);
  // Counting a phrase's rows walks its whole row list: a caller that already
  // knows the IDFs (from the index's vocabulary) saves that walk for every
  // common term.
  if (known_idf != nullptr && known_idf->size() == static_cast<std::size_t>(phrases)) {
    stats->idf = *known_idf;
  }
  for (int i = static_cast<int>(stats->idf.size()); *rc == SQLITE_OK && i < phrases; ++i) {
    std::int64_t hits = 0;
    *rc = api->xQueryPhrase(ctx, i, &hits, CountRow);
    const double n = static_cast<double>(hits);
    stats->idf.push_back(std::log(1.0 + (static_cast<double>(rows) - n + 0.5) / (n + 0.5)));
  }
  stats->average_length = rows > 0 ? static_cast<double>(tokens) / static_cast<double>(rows) : 0;
  if (*rc == SQLITE_OK) {
    *rc = api->xSetAuxdata(ctx, stats, [](void* p) { delete static_cast<QueryStats*>(p); });
    if (*rc == SQLITE_OK) return stats;
    return nullptr;  // xSetAuxdata frees the data itself when it fails
  }
  delete stats;
  return nullptr;
}

void Bm25(const Fts5ExtensionApi* api, Fts5Context* ctx, sqlite3_context* result, int argc,
          sqlite3_value** argv) {
  if (argc != 2 && argc != 3) {
    sqlite3_result_error(result, "tarnwick_bm25 takes k1, b and optionally the IDFs", -1);
    return;
  }
  const double k1 = sqlite3_value_double(argv[0]);
  const double b = sqlite3_value_double(argv[1]);
  // Only a value bound through sqlite3_bind_pointer with this type is taken;
  // anything SQL text can make reads as NULL.
  const auto* known_idf = argc == 3 ? static_cast<const std::vector<double>*>(
                                          sqlite3_value_pointer(argv[2], kBm25IdfPointerType))
                                    : nullptr;
  int rc = SQLITE_OK;
  QueryStats* stats = LoadStats(api, ctx, known_idf, &rc);
  if (stats == nullptr) {
    sqlite3_result_error_code(result, rc == SQLITE_OK ? SQLITE_ERROR : rc);
    return;
  }
  // Each phrase's own position list gives its frequency in the row; the
  // merged, sorted list of every instance (xInst) is not needed for that.
  thread_local std::vector<double> frequency;
  frequency.assign(stats->idf.size(), 0.0);
  for (std::size_t i = 0; rc == SQLITE_OK && i < frequency.size(); ++i) {
    Fts5PhraseIter iter;
    int column = 0, offset = 0;
    rc = api->xPhraseFirst(ctx, static_cast<int>(i), &iter, &column, &offset);
    for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(ctx, &iter, &column, &offset)) {
      frequency[i] += 1.0;
    }
  }
  int length = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(ctx, -1, &length);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
    return;
  }
  const double relative =
      stats->average_length > 0 ? static_cast<double>(length) / stats->average_length : 1.0;
  double score = 0.0;
  for (std::size_t i = 0; i < frequency.size(); ++i) {
    const double f = frequency[i];
    if (f == 0.0) continue;
    score += stats->idf[i] * f * (k1 + 1.0) / (f + k1 * (1.0 - b + b * relative));
  }
  sqlite3_result_double(result, score);
}

}  // namespace

std::string RegisterBm25Function(sqlite3* db) {
  fts5_api* fts = Fts5Api(db);
  if (fts == nullptr) return "FTS5 is not available";
  if (fts->xCreateFunction(fts, kBm25FunctionName, nullptr, Bm25, nullptr) != SQLITE_OK) {
    return "cannot register the BM25 function";
  }
  return {};
}

}  // namespace tarnwick::local_gateway
