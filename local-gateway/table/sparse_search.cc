#include "sparse_search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "analyzer_tokenizer.h"
#include "bm25_function.h"
#include "sql_guard.h"

namespace tarnwick::local_gateway {
namespace {

// Finalises the statement whatever way the search ends.
class Query {
 public:
  Query(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Query() { sqlite3_finalize(stmt_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  std::string Error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

std::string Phrase(const std::string& surface) { return "\"" + surface + "\""; }

std::string AnyOf(const std::vector<std::string>& phrases) {
  std::string out;
  for (const std::string& phrase : phrases) out += (out.empty() ? "" : " OR ") + phrase;
  return "(" + out + ")";
}

// Rows of an FTS5 MATCH: with `scored`, each with its BM25; otherwise counted only.
// `idf`, when given, holds the IDF of each phrase of the expression in order.
std::string Run(sqlite3* db, const SparseQuery& query, const std::string& expression, bool scored,
                ScoredRows* rows, std::size_t* count, const std::vector<double>* idf = nullptr) {
  const std::string fts = QuoteIdentifier(query.fts_table);
  if (!scored && query.allowed == nullptr) {
    // Counted inside SQLite: no row comes back to be counted here.
    Query counting(db, "SELECT count(*) FROM " + fts + " WHERE " + fts + " MATCH ?1");
    if (counting.get() == nullptr) return counting.Error();
    sqlite3_bind_text(counting.get(), 1, expression.data(), static_cast<int>(expression.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(counting.get()) != SQLITE_ROW) return counting.Error();
    *count += static_cast<std::size_t>(sqlite3_column_int64(counting.get(), 0));
    return {};
  }
  Query stmt(db, "SELECT rowid" +
                     (scored ? ", " + std::string(kBm25FunctionName) + "(" + fts + ", ?2, ?3" +
                                   (idf != nullptr ? ", ?4)" : ")")
                             : std::string()) +
                     " FROM " + fts + " WHERE " + fts + " MATCH ?1");
  if (stmt.get() == nullptr) return stmt.Error();
  sqlite3_bind_text(stmt.get(), 1, expression.data(), static_cast<int>(expression.size()),
                    SQLITE_TRANSIENT);
  if (scored) {
    sqlite3_bind_double(stmt.get(), 2, query.k1);
    sqlite3_bind_double(stmt.get(), 3, query.b);
    if (idf != nullptr) {
      sqlite3_bind_pointer(stmt.get(), 4, const_cast<std::vector<double>*>(idf),
                           kBm25IdfPointerType, nullptr);
    }
  }
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const std::int64_t row = sqlite3_column_int64(stmt.get(), 0);
    if (query.allowed != nullptr && query.allowed->count(row) == 0) continue;
    if (count != nullptr) ++*count;
    if (scored) rows->emplace_back(sqlite3_column_double(stmt.get(), 1), row);
  }
  return rc == SQLITE_DONE ? std::string() : stmt.Error();
}

void KeepBest(ScoredRows* rows, std::size_t count) {
  const std::size_t kept = std::min(count, rows->size());
  std::partial_sort(rows->begin(), rows->begin() + static_cast<std::ptrdiff_t>(kept), rows->end(),
                    RanksBefore);
  rows->resize(kept);
}

// Rows in the index, from the record FTS5 keeps its averages in: a varint first.
std::string IndexedRows(sqlite3* db, const std::string& fts_table, double* rows) {
  Query stmt(db, "SELECT block FROM " + QuoteIdentifier(fts_table + "_data") + " WHERE id = 1");
  if (stmt.get() == nullptr) return stmt.Error();
  *rows = 0;
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return {};
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.get(), 0));
  const int size = sqlite3_column_bytes(stmt.get(), 0);
  std::uint64_t value = 0;
  for (int i = 0; i < size && i < 9; ++i) {
    if (i == 8) {
      value = (value << 8) | bytes[i];
      break;
    }
    value = (value << 7) | (bytes[i] & 0x7F);
    if ((bytes[i] & 0x80) == 0) break;
  }
  *rows = static_cast<double>(value);
  return {};
}

}  // namespace

std::string SearchSparse(sqlite3* db, const SparseQuery& query, SparseAnswer* answer) {
  answer->rows.clear();
  answer->total = 0;
  answer->scored = 0;
  std::vector<std::string> phrases;
  const std::vector<QueryTerm> terms = AnalyzedQueryTerms(query.text, query.max_terms);
  if (query.postings != nullptr) {
    std::vector<std::string> words;
    words.reserve(terms.size());
    for (const QueryTerm& term : terms) words.push_back(term.term);
    SparsePostingSnapshot::Result found =
        query.postings->Search(words, query.k1, query.b, query.depth, query.allowed);
    answer->rows = std::move(found.rows);
    answer->total = found.total;
    answer->scored = found.scored;
    return {};
  }
  phrases.reserve(terms.size());
  for (const QueryTerm& term : terms) phrases.push_back(Phrase(term.surface));
  if (phrases.empty()) return {};
  const std::string everything = AnyOf(phrases);

  // Each phrase's IDF, from the vocabulary when there is one, else by
  // counting its rows; and how many phrases are rare.
  std::vector<double> idf;
  std::size_t rare_count = 0;
  const bool split = query.common_fraction > 0.0 && phrases.size() > 1;
  if (split || !query.vocabulary_table.empty()) {
    double rows = 0.0;
    if (std::string error = IndexedRows(db, query.fts_table, &rows); !error.empty()) return error;
    std::optional<Query> vocabulary;
    if (!query.vocabulary_table.empty()) {
      vocabulary.emplace(
          db, "SELECT doc FROM " + QuoteIdentifier(query.vocabulary_table) + " WHERE term = ?1");
      if (vocabulary->get() == nullptr) return vocabulary->Error();
    }
    for (std::size_t i = 0; i < phrases.size(); ++i) {
      std::size_t df = 0;
      if (vocabulary) {
        sqlite3_stmt* stmt = vocabulary->get();
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, terms[i].term.data(), static_cast<int>(terms[i].term.size()),
                          SQLITE_STATIC);
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
          df = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
        } else if (rc != SQLITE_DONE) {
          return vocabulary->Error();
        }
      } else {
        SparseQuery counting = query;
        counting.allowed = nullptr;
        if (std::string error = Run(db, counting, phrases[i], false, nullptr, &df);
            !error.empty()) {
          return error;
        }
      }
      const double n = static_cast<double>(df);
      if (n <= query.common_fraction * rows) ++rare_count;
      idf.push_back(std::log(1.0 + (rows - n + 0.5) / (n + 0.5)));
    }
  }
  // The BM25 function is handed the IDFs only when they came from the
  // vocabulary: they are then the same numbers it would count itself.
  const bool known_idf = !query.vocabulary_table.empty();

  if (split) {
    // Phrases from the rarest to the most common.
    std::vector<std::size_t> by_rarity(phrases.size());
    for (std::size_t i = 0; i < by_rarity.size(); ++i) by_rarity[i] = i;
    std::stable_sort(by_rarity.begin(), by_rarity.end(),
                     [&](std::size_t a, std::size_t b) { return idf[a] > idf[b]; });

    // When every term is common, the least common one stands in for the rare
    // terms. When too few rows with a rare term beat the bound, one more term
    // joins the rare ones, once, before every row is scored.
    const std::size_t first_split = std::max<std::size_t>(rare_count, 1);
    for (std::size_t cut = first_split; cut < by_rarity.size() && cut <= first_split + 1; ++cut) {
      std::vector<std::string> rare, common;
      std::vector<double> expression_idf;  // rare phrases first, as the expressions name them
      double common_bound = 0.0;           // the most a row of common terms only can score
      for (std::size_t i = 0; i < by_rarity.size(); ++i) {
        if (i < cut)
          rare.push_back(phrases[by_rarity[i]]);
        else
          common.push_back(phrases[by_rarity[i]]), common_bound += idf[by_rarity[i]];
      }
      for (std::size_t i = 0; i < by_rarity.size(); ++i)
        expression_idf.push_back(idf[by_rarity[i]]);
      common_bound *= query.k1 + 1.0;
      // Rows with a rare term, split so that each phrase appears once per
      // expression: frequencies and IDFs are those of the full query.
      ScoredRows rows;
      for (const std::string& expression :
           {AnyOf(rare) + " AND " + AnyOf(common), AnyOf(rare) + " NOT " + AnyOf(common)}) {
        if (std::string error = Run(db, query, expression, true, &rows, nullptr,
                                    known_idf ? &expression_idf : nullptr);
            !error.empty()) {
          return error;
        }
      }
      answer->scored += rows.size();
      KeepBest(&rows, query.depth);
      if (rows.size() == query.depth && !rows.empty() && rows.back().first > common_bound) {
        answer->rows = std::move(rows);
        return Run(db, query, everything, false, nullptr, &answer->total);
      }
    }
  }
  std::size_t total = 0;
  if (std::string error =
          Run(db, query, everything, true, &answer->rows, &total, known_idf ? &idf : nullptr);
      !error.empty()) {
    return error;
  }
  answer->total = total;
  answer->scored += answer->rows.size();
  KeepBest(&answer->rows, query.depth);
  return {};
}

}  // namespace tarnwick::local_gateway
