// The BM25 search of an analysed full-text index (analyzer_tokenizer.h), best
// rows first, without scoring every row that a common term matches.
//
// A query's terms are split by document frequency (when all are common, the
// least common counts as rare). Rows holding a rare term are scored exactly
// (all terms, common ones too). A row holding common terms only scores less
// than (k1 + 1) times the sum of their IDFs; when the depth-th row found
// already scores more, no such row can reach the top and they are never
// scored. Otherwise the next rarest term joins the rare ones and the check is
// made once more, and then every matching row is scored. Either way the rows
// and scores are those of scoring every row.
//
// With `postings`, the table's terms held in memory (sparse_posting_index.h)
// answer instead, with the same rows, scores and total; the connection is not
// used.
//
// Not thread-safe: uses the caller's connection, which must have the analyzer
// tokenizer and the BM25 function registered, inside one read transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "dense_vector_index.h"
#include "sparse_posting_index.h"

namespace tarnwick::local_gateway {

struct SparseQuery {
  std::string fts_table;  // an FTS5 table over the analyser
  std::string_view text;
  int max_terms = 1024;
  double k1 = 1.2;
  double b = 0.75;
  std::size_t depth = 10;                                     // rows wanted, best first
  const std::unordered_set<std::int64_t>* allowed = nullptr;  // nullptr: every row
  // An fts5vocab 'row' table over fts_table: document frequencies are looked
  // up there. Empty: each term's rows are counted.
  std::string vocabulary_table;
  // A term held by more than this fraction of the rows is common. 0 turns the
  // split off (every matching row is scored).
  double common_fraction = 0.05;
  // The full-text table's rows as the caller's read transaction sees them, in
  // memory; nullptr: the table is searched.
  const SparsePostingSnapshot* postings = nullptr;
};

struct SparseAnswer {
  ScoredRows rows;         // at most depth, best first, ties to the smaller row key
  std::size_t total = 0;   // rows that match any term (and `allowed`)
  std::size_t scored = 0;  // rows BM25 was computed for
};

// An error text on failure.
std::string SearchSparse(sqlite3* db, const SparseQuery& query, SparseAnswer* answer);

}  // namespace tarnwick::local_gateway
