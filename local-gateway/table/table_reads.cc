// Scans and searches of the table store.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "rank_fusion.h"
#include "sparse_search.h"
#include "table_internals.h"
#include "text_embedding.h"

namespace tarnwick::local_gateway {

using namespace table_internal;

// Answers the two read requests of the store, JSON in and JSON out: a filtered listing in row
// order, and a search ranked by vectors, by full text or by both. Each checks projection and
// filter before it leases a reader connection, then reads the catalog and the rows inside one
// transaction. A search works on row numbers nearly to the end: the filter becomes a set of rows,
// each ranking is a list of scores and rows, and only the winners are loaded from chunks. The
// helpers between the two methods parse the text and number settings of a search.
TableAnswer TableStore::Scan(const Json& request, bool include_metrics,
                             const CancelCheck& cancelled) {
  return Guarded([&]() -> Outcome<Json> {
    RequestGuard guard(limits_.statement_time, cancelled, stopped_);
    if (auto admitted = Admit(); !admitted) return tl::unexpected(admitted.error());
    // The clock starts after Admit has returned, so elapsed_ms leaves out the time spent in that
    // call.
    const auto started = std::chrono::steady_clock::now();
    if (!request.is_object()) return BadRequest("the request body must be a JSON object");
    auto projection = Projection(request);
    if (!projection) return tl::unexpected(projection.error());
    auto filter = Condition(request, "filter");
    if (!filter) return tl::unexpected(filter.error());
    std::int64_t limit = 20;
    if (const auto it = request.find("limit"); it != request.end() && !it->is_null()) {
      if (!it->is_number_integer()) return BadRequest("limit must be an integer");
      // The parser stores a non-negative integer as unsigned, and one above INT64_MAX would turn
      // negative if read as signed and be refused below. It is capped instead: 9223372036854775808
      // becomes 9223372036854775807.
      if (it->is_number_unsigned()) {
        limit = it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                    ? INT64_MAX
                    : static_cast<std::int64_t>(it->get<std::uint64_t>());
      } else {
        limit = it->get<std::int64_t>();
      }
      if (limit < 0) return BadRequest("limit must not be negative (0 means no limit)");
    }

    ReaderLease lease(*this);
    std::string open_error;
    Connection* connection = lease.Get(&open_error);
    if (connection == nullptr) return Internal("cannot open the database: " + open_error);
    // The catalog, the count and the rows are read in this one transaction, so total_count and
    // results describe the same state even when a writer commits between the two statements.
    Transaction transaction(connection->db, false);
    if (transaction.error()) return FromSql(*transaction.error(), "cannot start the scan");
    auto snapshot = SnapshotCatalog(connection->db);
    if (!snapshot) return tl::unexpected(snapshot.error());
    const std::shared_ptr<const Catalog> catalog = std::move(*snapshot);

    // Filter and projection are the caller's own SQL text, so read access has to be in force
    // before the statements are prepared, and it stays so until the last row has been stepped.
    CallerSql caller(connection->auth, SqlAccess::kRead);
    const std::string where = WhereClause(*filter);
    // The count carries the filter but not the limit: with 100 matching rows and a limit of 20 the
    // answer holds 20 results and a total_count of 100.
    auto count = PrepareCallerSql(connection->db, connection->auth,
                                  "SELECT count(*) FROM chunks" + where, 0, "invalid filter");
    if (!count) return tl::unexpected(count.error());
    // SQLite takes a negative LIMIT as no limit, while LIMIT 0 would return nothing, hence the
    // change from 0 to -1. Ordering by _row makes the same request return the same first rows
    // while the table is unchanged.
    auto select =
        PrepareCallerSql(connection->db, connection->auth,
                         "SELECT " + *projection + " FROM chunks" + where +
                             " ORDER BY _row LIMIT " + std::to_string(limit == 0 ? -1 : limit),
                         0, "invalid projection");
    if (!select) return tl::unexpected(select.error());

    // Both statements are prepared before either runs, so a bad projection is reported without
    // first paying for the count. An aggregate without GROUP BY yields exactly one row, so only
    // failure needs checking here.
    auto counted = count->Step();
    if (!counted) return FromSql(counted.error(), "scan failed", &connection->auth);
    const std::int64_t total = count->ColumnInt64(0);
    Json results = Json::array();
    std::int64_t answer_bytes = 0;
    while (true) {
      auto row = select->Step();
      if (!row) return FromSql(row.error(), "scan failed", &connection->auth);
      if (!*row) break;
      // The size is checked before the row is turned into JSON. An answer over max_answer_bytes
      // fails as a whole; it is not cut short, which a caller could mistake for the full list.
      if (auto fits = CountAnswer(answer_bytes, *select, limits_.max_answer_bytes); !fits) {
        return tl::unexpected(fits.error());
      }
      results.push_back(RowObject(*select, *catalog));
    }
    Json data{{"results", std::move(results)}, {"total_count", total}};
    if (include_metrics) {
      const auto elapsed =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      // The rows have been moved into data by now, so their number is taken from there and not
      // from results.
      data["metrics"] = Json{{"elapsed_ms", elapsed},
                             {"matched_rows", total},
                             {"returned_rows", data["results"].size()}};
    }
    return data;
  });
}

namespace {

// The parameters pointer leads into the request's JSON and owns nothing, so a TextQuery must not
// outlive the request it was read from.
struct TextQuery {
  std::string column;
  std::string text;
  const Json* parameters = nullptr;  // an object, or nullptr
};

// The mode is both the key of the block in the request and the prefix of every error message, so
// "dense" reads request.dense and complains about dense.text. Column and text are required;
// parameters may be absent or null, which both leave the pointer null.
Outcome<TextQuery> ReadTextQuery(const Json& request, const std::string& mode, int max_words) {
  const auto block = request.find(mode);
  if (block == request.end() || !block->is_object()) {
    return BadRequest(mode + " must be an object for the " + mode + " part of the search");
  }
  TextQuery query;
  const auto column = block->find("column");
  if (column == block->end() || !column->is_string()) {
    return BadRequest(mode + ".column must be a string");
  }
  query.column = column->get<std::string>();
  const auto text = block->find("text");
  if (text != block->end() && text->is_string()) {
    query.text = text->get<std::string>();
  } else if (text != block->end() && text->is_array() && !text->empty()) {
    for (const Json& part : *text) {
      if (!part.is_string()) return BadRequest(mode + ".text must hold strings");
      // The line break keeps the last word of one part from running into the first of the next:
      // "red" and "car" become two words, not "redcar".
      if (!query.text.empty()) query.text += "\n";
      query.text += part.get<std::string>();
    }
  } else {
    return BadRequest(mode + ".text must be a non-empty array of strings");
  }
  // A text of blanks, punctuation or stop words matches nothing; answering
  // the first rows at score 0 would look like a result.
  const std::vector<std::string> words = AnalyzeToTerms(query.text);
  if (words.empty()) return BadRequest(mode + ".text has no words to search for");
  // Repeats are not held against the caller, since only distinct terms count: if the analysis
  // yields cat, cat and dog, that is two words.
  if (std::unordered_set<std::string>(words.begin(), words.end()).size() >
      static_cast<std::size_t>(max_words)) {
    return BadRequest(mode + ".text has more than " + std::to_string(max_words) +
                      " distinct words");
  }
  if (const auto parameters = block->find("parameters");
      parameters != block->end() && !parameters->is_null()) {
    if (!parameters->is_object()) return BadRequest(mode + ".parameters must be an object");
    query.parameters = &*parameters;
  }
  return query;
}

// A number in parameters, or the fallback when absent; refused outside [low, high].
Outcome<double> NumberParameter(const Json* parameters, const std::string& where, const char* key,
                                double fallback, double low, double high) {
  // An absent parameters object, an absent key and a null value all give the fallback, which is
  // returned without a range check.
  if (parameters == nullptr) return fallback;
  const auto it = parameters->find(key);
  if (it == parameters->end() || it->is_null()) return fallback;
  if (!it->is_number()) return BadRequest(where + "." + key + " must be a number");
  const double value = it->get<double>();
  // Both bounds are allowed values. The test for finite numbers is needed apart from the
  // comparisons, because a NaN is neither below low nor above high and would pass them.
  if (!std::isfinite(value) || value < low || value > high) {
    // A stream prints the bounds in short form, such as 0 and 1000, where std::to_string would
    // write 1000.000000.
    std::ostringstream range;
    range << where << "." << key << " must be between " << low << " and " << high;
    return BadRequest(range.str());
  }
  return value;
}

using Ranking = std::vector<std::pair<double, std::int64_t>>;  // score, row; best first

// Rows a hybrid search takes from each list before fusing them.
constexpr std::int64_t kFusionDepth = 50;

// Candidates of the built-in embedding's vectors that are scored again by
// their texts' exact features (EmbedTextExactly), at about 25 us apiece. Six
// words cut from one of a million rows found it in the top 10 for 76 % of
// queries with the vectors alone, 85.5 %, 89 %, 89.5 % and 91.5 % with 50,
// 100, 300 and 1,000 candidates (200 queries, before the query's trigrams
// counted less in the scan).
constexpr std::size_t kExactCandidates = 100;

// Builds the list of known columns for the error about an unknown one: two names give "title,
// body", and an empty list gives "none" so the message does not end in a blank.
std::string ColumnsOfKind(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Texts longer than this keep their vector's score: both estimate the same
// cosine, and a search must not analyse a few large texts again each time
// they are among the candidates (a table of one 64 MiB row would cost
// seconds a search). A chunk is far shorter.
constexpr int kExactTextBytes = 64 * 1024;

// The built-in embedding's candidates scored again by their texts' exact
// features, best first, ties to the smaller row key, cut to `depth`.
Outcome<bool> ScoreExactly(Database& db, const ExactFeatures& query, const std::string& source,
                           Ranking* ranking, std::size_t depth) {
  auto text = db.Prepare("SELECT " + QuoteIdentifier(source) + " FROM chunks WHERE _row = ?1");
  if (!text) return Internal("cannot search: " + text.error().message);
  ExactScorer scorer(query);
  Ranking rescored;
  rescored.reserve(ranking->size());
  for (const auto& [score, row] : *ranking) {
    text->Reset();
    text->BindInt64(1, row);
    auto found = text->Step();
    if (!found) return FromSql(found.error(), "search failed");
    if (!*found) continue;
    if (text->ColumnType(0) != SQLITE_TEXT || text->ColumnBytes(0) > kExactTextBytes) {
      rescored.emplace_back(score, row);
    } else {
      rescored.emplace_back(scorer.Score(text->ColumnText(0)), row);
    }
  }
  const std::size_t shown = std::min(depth, rescored.size());
  std::partial_sort(rescored.begin(), rescored.begin() + static_cast<std::ptrdiff_t>(shown),
                    rescored.end(), RanksBefore);
  rescored.resize(shown);
  *ranking = std::move(rescored);
  return true;
}

}  // namespace

TableAnswer TableStore::Search(const Json& request, const CancelCheck& cancelled) {
  return Guarded([&]() -> Outcome<Json> {
    RequestGuard guard(limits_.statement_time, cancelled, stopped_);
    if (auto admitted = Admit(); !admitted) return tl::unexpected(admitted.error());
    if (!request.is_object()) return BadRequest("the request body must be a JSON object");
    const auto mode_it = request.find("search_mode");
    if (mode_it == request.end() || !mode_it->is_string() ||
        (*mode_it != "dense" && *mode_it != "sparse" && *mode_it != "hybrid")) {
      return BadRequest("search_mode must be \"dense\", \"sparse\" or \"hybrid\"");
    }
    const std::string mode = mode_it->get<std::string>();
    const bool use_dense = mode != "sparse";
    const bool use_sparse = mode != "dense";
    std::int64_t top_k = 3;
    if (const auto it = request.find("top_k"); it != request.end() && !it->is_null()) {
      if (!it->is_number_integer()) return BadRequest("top_k must be an integer");
      if (it->is_number_unsigned()) {
        top_k =
            static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
      } else {
        top_k = it->get<std::int64_t>();
      }
      if (top_k < 1) return BadRequest("top_k must be at least 1");
    }
    auto projection = Projection(request);
    if (!projection) return tl::unexpected(projection.error());
    auto filter = Condition(request, "filter");
    if (!filter) return tl::unexpected(filter.error());

    ReaderLease lease(*this);
    std::string open_error;
    Connection* connection = lease.Get(&open_error);
    if (connection == nullptr) return Internal("cannot open the database: " + open_error);
    Database& db = connection->db;
    // Document frequencies, which dense queries weigh terms by and sparse
    // queries split terms by: a view in the connection's temp schema, made
    // once per connection and index. A search without one still works, only
    // slower or with every term counting alike.
    for (const auto& column : CurrentCatalog()->columns) {
      if (column.kind != Kind::kSparse || connection->vocabularies.count(column.fts_table) != 0) {
        continue;
      }
      if (db.Execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp." +
                     QuoteIdentifier(VocabularyTable(column.fts_table)) +
                     " USING fts5vocab(main, " + QuoteIdentifier(column.fts_table) + ", 'row')")) {
        connection->vocabularies.insert(column.fts_table);
      }
    }
    Transaction transaction(db, false);
    if (transaction.error()) return FromSql(*transaction.error(), "cannot start the search");
    // The dense vectors in memory must be the ones this transaction's snapshot
    // sees: a writer commits and publishes its vectors under the exclusive
    // lock, so fixing the snapshot (the catalog is its first read) and taking
    // the vectors under the shared lock gives a matching pair.
    std::shared_ptr<const Catalog> catalog;
    std::map<std::string, std::shared_ptr<const DenseVectorSnapshot>> vectors_of;
    std::map<std::string, std::shared_ptr<const SparsePostingSnapshot>> terms_of;  // by FTS table
    std::uint64_t generation = 0;
    {
      std::shared_lock commit(commit_mutex_);
      generation = commits_;
      auto snapshot = SnapshotCatalog(db);
      if (!snapshot) return tl::unexpected(snapshot.error());
      catalog = std::move(*snapshot);
      for (const auto& column : catalog->columns) {
        if (column.kind == Kind::kDense) {
          vectors_of[column.name] = DenseIndex(column.name)->Snapshot();
        } else if (column.kind == Kind::kSparse) {
          terms_of[column.fts_table] = SparseIndex(column.fts_table)->Snapshot();
        }
      }
    }
    auto resolve = [&](const TextQuery& query, Kind kind) -> Outcome<const Catalog::Column*> {
      const auto* column = catalog->Find(query.column);
      if (column != nullptr && column->kind == kind) return column;
      // A table without rows has nothing to find in any mode, whatever columns
      // the search names: a new user's first search is an empty list, not an error.
      auto any = db.Prepare("SELECT NOT EXISTS(SELECT 1 FROM chunks)");
      if (!any) return Internal("cannot search: " + any.error().message);
      auto row = any->Step();
      if (!row) return FromSql(row.error(), "search failed");
      if (any->ColumnInt64(0) != 0) return nullptr;
      std::vector<std::string> names;
      for (const auto& c : catalog->columns) {
        if (c.kind == kind) names.push_back(c.name);
      }
      return BadRequest("unknown " + std::string(kind == Kind::kDense ? "dense" : "sparse") +
                        " column '" + query.column + "' (known: " + ColumnsOfKind(names) + ")");
    };
    std::optional<TextQuery> dense_query;
    std::optional<TextQuery> sparse_query;
    const Catalog::Column* dense_column = nullptr;
    const Catalog::Column* sparse_column = nullptr;
    double k1 = 1.2, b = 0.75, rrf_k = 60.0;
    std::size_t breadth = 0;
    if (use_dense) {
      auto query = ReadTextQuery(request, "dense", limits_.max_query_words);
      if (!query) return tl::unexpected(query.error());
      auto column = resolve(*query, Kind::kDense);
      if (!column) return tl::unexpected(column.error());
      // Widens the approximate index's search; a narrower one than its own
      // default is not taken, since recall would fall below what it promises.
      if (query->parameters != nullptr) {
        if (const auto ef = query->parameters->find("ef_search");
            ef != query->parameters->end() && ef->is_number()) {
          breadth = static_cast<std::size_t>(std::clamp(ef->get<double>(), 0.0, 10000.0));
        }
      }
      dense_query = std::move(*query);
      dense_column = *column;
    }
    if (use_sparse) {
      auto query = ReadTextQuery(request, "sparse", limits_.max_query_words);
      if (!query) return tl::unexpected(query.error());
      auto column = resolve(*query, Kind::kSparse);
      if (!column) return tl::unexpected(column.error());
      auto k = NumberParameter(query->parameters, "sparse.parameters", "k", 1.2, 0.0, 1000.0);
      if (!k) return tl::unexpected(k.error());
      auto bb = NumberParameter(query->parameters, "sparse.parameters", "b", 0.75, 0.0, 1.0);
      if (!bb) return tl::unexpected(bb.error());
      k1 = *k;
      b = *bb;
      sparse_query = std::move(*query);
      sparse_column = *column;
    }
    if (mode == "hybrid") {
      const auto fusion = request.find("fusion");
      if (fusion != request.end() && !fusion->is_null()) {
        if (!fusion->is_object()) return BadRequest("fusion must be an object");
        if (const auto type = fusion->find("type");
            type != fusion->end() && (!type->is_string() || *type != "rrf")) {
          return BadRequest("fusion.type must be \"rrf\"");
        }
        const Json* parameters = nullptr;
        if (const auto it = fusion->find("parameters"); it != fusion->end() && !it->is_null()) {
          if (!it->is_object()) return BadRequest("fusion.parameters must be an object");
          parameters = &*it;
        }
        auto k = NumberParameter(parameters, "fusion.parameters", "k", 60.0, 0.0, 1e9);
        if (!k) return tl::unexpected(k.error());
        rrf_k = *k;
      }
    }

    std::optional<std::unordered_set<std::int64_t>> allowed;
    if (*filter) {
      CallerSql caller(connection->auth, SqlAccess::kRead);
      auto stmt =
          PrepareCallerSql(db, connection->auth, "SELECT _row FROM chunks WHERE (" + **filter + ")",
                           0, "invalid filter");
      if (!stmt) return tl::unexpected(stmt.error());
      allowed.emplace();
      while (true) {
        auto row = stmt->Step();
        if (!row) return FromSql(row.error(), "search failed", &connection->auth);
        if (!*row) break;
        allowed->insert(stmt->ColumnInt64(0));
      }
    }
    const std::unordered_set<std::int64_t>* allowed_rows = allowed ? &*allowed : nullptr;
    // Hybrid fuses ranks: rows past this depth in one list add at most
    // 1 / (k + depth) and cannot move a row of the top k by much.
    const std::size_t depth = static_cast<std::size_t>(
        mode == "hybrid" ? std::max<std::int64_t>(top_k, kFusionDepth) : top_k);

    Ranking dense_ranking;
    std::size_t dense_total = 0;
    std::vector<float> dense_vector;
    std::optional<ExactFeatures> exact_query;
    std::size_t scan_depth = depth;
    // Declared after what the scan reads, so that leaving early waits for it
    // before those go away.
    std::future<Ranking> dense_scan;
    if (dense_query && dense_column != nullptr) {
      const std::shared_ptr<const DenseVectorSnapshot>& vectors = vectors_of[dense_column->name];
      // Rare terms of the query count more, as BM25 counts them, when a
      // full-text index over the same source knows how rare they are.
      TermWeight rarity;
      const Catalog::Column* vocabulary = nullptr;
      for (const auto& column : catalog->columns) {
        if (column.kind == Kind::kSparse &&
            AsciiLower(column.source) == AsciiLower(dense_column->source)) {
          vocabulary = &column;
          break;
        }
      }
      std::optional<Statement> frequency;
      if (vocabulary != nullptr) {
        auto stmt = db.Prepare("SELECT doc FROM " +
                               QuoteIdentifier(VocabularyTable(vocabulary->fts_table)) +
                               " WHERE term = ?1");
        if (stmt) frequency = std::move(*stmt);
      }
      const double rows = static_cast<double>(vectors->size());
      // Once the column's terms are in memory, they count a word's rows
      // without reading the full-text index.
      const SparsePostingSnapshot* postings = nullptr;
      if (vocabulary != nullptr) {
        const auto found = terms_of.find(vocabulary->fts_table);
        if (found != terms_of.end()) postings = found->second.get();
      }
      if (frequency) {
        rarity = [&](std::string_view term) {
          std::optional<std::int64_t> count =
              KnownDocCount(generation, vocabulary->fts_table, term);
          if (!count && postings != nullptr) {
            count = static_cast<std::int64_t>(postings->DocCounts({std::string(term)}).front());
            RememberDocCount(generation, vocabulary->fts_table, term, *count);
          } else if (!count) {
            frequency->Reset();
            frequency->BindText(1, std::string(term));
            auto found = frequency->Step();
            if (found) {
              count = *found ? frequency->ColumnInt64(0) : 0;
              RememberDocCount(generation, vocabulary->fts_table, term, *count);
            }
          }
          const double n = count ? static_cast<double>(*count) : 0.0;
          return std::log(1.0 + (rows - n + 0.5) / (n + 0.5));
        };
      }
      auto embedded = EmbedSearchQuery(*embedder_, dense_query->text, rarity,
                                       StopOf(stopped_, cancelled), *vectors);
      if (!embedded) return tl::unexpected(embedded.error());
      dense_vector = std::move(*embedded);
      if (embedder_->ModelName() == kLocalEmbeddingModel) {
        exact_query = EmbedTextExactly(dense_query->text, rarity);
        scan_depth = std::max(depth, kExactCandidates);
      }
      if (sparse_query) {
        // The scan needs no SQLite: in hybrid search it runs beside the
        // full-text query, on another core.
        dense_scan = std::async(std::launch::async, [&] {
          return vectors->TopK(dense_vector.data(), scan_depth, allowed_rows, &dense_total,
                               breadth);
        });
      } else {
        dense_ranking =
            vectors->TopK(dense_vector.data(), scan_depth, allowed_rows, &dense_total, breadth);
      }
    }

    Ranking sparse_ranking;
    std::size_t sparse_total = 0;
    if (sparse_query && sparse_column != nullptr) {
      SparseQuery query;
      query.fts_table = sparse_column->fts_table;
      query.text = sparse_query->text;
      query.max_terms = limits_.max_query_words;
      query.k1 = k1;
      query.b = b;
      query.depth = depth;
      query.allowed = allowed_rows;
      query.postings = terms_of[sparse_column->fts_table].get();
      if (connection->vocabularies.count(sparse_column->fts_table) != 0) {
        query.vocabulary_table = VocabularyTable(sparse_column->fts_table);
      }
      SparseAnswer answer;
      if (std::string error = SearchSparse(db.get(), query, &answer); !error.empty()) {
        return Internal("search failed: " + error);
      }
      sparse_ranking = std::move(answer.rows);
      sparse_total = answer.total;
    }

    if (dense_scan.valid()) dense_ranking = dense_scan.get();
    if (exact_query && !dense_ranking.empty()) {
      auto rescored = ScoreExactly(db, *exact_query, dense_column->source, &dense_ranking, depth);
      if (!rescored) return tl::unexpected(rescored.error());
    }

    Ranking ranking;
    std::size_t total = 0;
    if (mode == "dense") {
      ranking = std::move(dense_ranking);
      total = dense_total;
    } else if (mode == "sparse") {
      ranking = std::move(sparse_ranking);
      total = sparse_total;
    } else {
      ranking = FuseReciprocalRanks({{&dense_ranking, 1.0}, {&sparse_ranking, 1.0}}, rrf_k,
                                    static_cast<std::size_t>(top_k));
      // Every row with a vector is a dense candidate; rows only the full-text
      // index holds are not counted apart.
      total = std::max(dense_total, sparse_total);
    }

    Json results = Json::array();
    std::int64_t answer_bytes = 0;
    const std::size_t shown =
        std::min<std::size_t>(ranking.size(), static_cast<std::size_t>(top_k));
    if (shown > 0) {
      CallerSql caller(connection->auth, SqlAccess::kRead);
      auto stmt = PrepareCallerSql(db, connection->auth,
                                   "SELECT " + *projection + " FROM chunks WHERE _row = ?1", 1,
                                   "invalid projection");
      if (!stmt) return tl::unexpected(stmt.error());
      for (std::size_t i = 0; i < shown; ++i) {
        stmt->Reset();
        stmt->BindInt64(1, ranking[i].second);
        auto row = stmt->Step();
        if (!row) return FromSql(row.error(), "search failed", &connection->auth);
        if (!*row) continue;
        if (auto fits = CountAnswer(answer_bytes, *stmt, limits_.max_answer_bytes); !fits) {
          return tl::unexpected(fits.error());
        }
        Json object = RowObject(*stmt, *catalog);
        object["score"] = ranking[i].first;
        results.push_back(std::move(object));
      }
    }
    return Json{{"results", std::move(results)}, {"total_count", total}, {"search_mode", mode}};
  });
}

}  // namespace tarnwick::local_gateway
