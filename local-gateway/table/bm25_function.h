// BM25 as an FTS5 auxiliary function whose k1 and b come from the query:
//   SELECT rowid, tarnwick_bm25(fts_table, k1, b) FROM fts_table WHERE fts_table MATCH ?
// Higher scores are better. IDF is log(1 + (N - n + 0.5) / (n + 0.5)), which
// stays positive for terms found in most rows. Registered per connection.
#pragma once

#include <sqlite3.h>

#include <string>

namespace tarnwick::local_gateway {

inline constexpr char kBm25FunctionName[] = "tarnwick_bm25";
// A third argument, bound with sqlite3_bind_pointer under this type, may give
// the IDF of each phrase of the MATCH expression in order (a const
// std::vector<double>*), so that no phrase's rows are counted again.
inline constexpr char kBm25IdfPointerType[] = "tarnwick_bm25_idf";

// Registers the function on the connection; an error text on failure.
std::string RegisterBm25Function(sqlite3* db);

}  // namespace tarnwick::local_gateway
