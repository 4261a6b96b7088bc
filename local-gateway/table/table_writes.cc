// Inserts, updates and deletes of the table store.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "table_internals.h"

namespace tarnwick::local_gateway {

using namespace table_internal;

namespace {

// Turns JSON requests into changes to the SQLite table `chunks` and to the indexes derived from
// it: full-text tables in the database, dense vector and posting indexes in memory. Insert, Update
// and Delete check the request, open a WriteSession, run their statements, and gather index
// changes in batches. Only after the session commits are the batches applied, under
// `commit_mutex_`, so a failed commit leaves the in-memory indexes as they were. The row key
// returned by SQLite ties a row to its entries in every index. Update also compares source texts
// before and after, and re-embeds just those that changed.
struct EmbeddingTarget {
  std::string name;
  Kind kind = Kind::kDense;
};

// One request row after checking. The `Json` pointers lead into the request itself, so a
// PreparedRow must not outlive it. An absent `source_text` means the row omitted the source column
// or gave null; an empty string still counts as text and is embedded.
struct PreparedRow {
  std::vector<std::pair<std::string, const Json*>> values;  // non-null members
  std::optional<std::string> source_text;
  std::string dense_bytes;  // the embedding of source_text, when a dense target exists
};

}  // namespace

// Works in two phases. Checks and embeddings that need no database come first and fill `rows`; the
// write session then adds columns, inserts the rows and collects index batches. An error return in
// the second phase happens before anything is published to readers through the catalog or the
// in-memory indexes.
TableAnswer TableStore::Insert(const Json& request, const CancelCheck& cancelled) {
  return Guarded([&]() -> Outcome<Json> {
    if (auto admitted = Admit(); !admitted) return tl::unexpected(admitted.error());
    if (!request.is_object()) return BadRequest("the request body must be a JSON object");
    const auto data = request.find("data");
    if (data == request.end() || !data->is_array()) return BadRequest("data must be an array");
    if (data->empty()) return BadRequest("data must not be empty");
    const auto source_it = request.find("embedding_source");
    if (source_it == request.end() || !source_it->is_string()) {
      return BadRequest("embedding_source must be a string");
    }
    const std::string source = source_it->get<std::string>();
    if (IsBlank(source)) return BadRequest("embedding_source must not be empty");
    const auto config = request.find("embedding_config");
    if (config == request.end() || !config->is_array()) {
      return BadRequest("embedding_config must be an array");
    }
    // An empty `embedding_config` passes: there are then no targets, and the rows are stored
    // without vectors or full-text entries. `embedding_source` must still be given.
    std::vector<EmbeddingTarget> targets;
    for (std::size_t i = 0; i < config->size(); ++i) {
      const Json& entry = (*config)[i];
      const std::string where = "embedding_config[" + std::to_string(i) + "]";
      if (!entry.is_object()) return BadRequest(where + " must be an object");
      const auto type = entry.find("embedding_type");
      const auto target = entry.find("embedding_target");
      if (type == entry.end() || !type->is_string() || (*type != "dense" && *type != "sparse")) {
        return BadRequest(where + ".embedding_type must be \"dense\" or \"sparse\"");
      }
      if (target == entry.end() || !target->is_string()) {
        return BadRequest(where + ".embedding_target must be a string");
      }
      const std::string name = target->get<std::string>();
      if (auto wrong = CheckColumnName(name)) return BadRequest(where + ": " + *wrong);
      // Names are compared in lower case throughout, because SQLite column names ignore ASCII
      // case: source `Body` and target `body` would be one column.
      if (AsciiLower(name) == AsciiLower(source)) {
        return BadRequest(where + ": the target cannot be the source column itself");
      }
      for (const EmbeddingTarget& seen : targets) {
        if (AsciiLower(seen.name) == AsciiLower(name)) {
          return BadRequest(where + ": the target '" + name + "' is named twice");
        }
      }
      targets.push_back({name, *type == "dense" ? Kind::kDense : Kind::kSparse});
    }
    const bool any_dense = std::any_of(targets.begin(), targets.end(),
                                       [](const auto& t) { return t.kind == Kind::kDense; });
    const bool any_sparse = std::any_of(targets.begin(), targets.end(),
                                        [](const auto& t) { return t.kind == Kind::kSparse; });

    // Everything about the rows that needs no database is checked and computed
    // before the write lock is taken.
    std::vector<PreparedRow> rows;
    rows.reserve(data->size());
    for (std::size_t i = 0; i < data->size(); ++i) {
      const Json& row = (*data)[i];
      const std::string where = "data[" + std::to_string(i) + "]";
      if (!row.is_object()) return BadRequest(where + " must be a JSON object");
      PreparedRow prepared;
      // This check runs before nulls are skipped, so {"A": null, "a": 1} is refused even though
      // only one of the keys carries a value. The same order makes an embedding target refused as
      // a key even when its value is null.
      std::set<std::string> keys_seen;
      for (const auto& [key, value] : row.items()) {
        if (auto wrong = CheckColumnName(key)) return BadRequest(where + ": " + *wrong);
        // Column names match whatever their case: two such keys would fill one column.
        if (!keys_seen.insert(AsciiLower(key)).second) {
          return BadRequest(where + ": the keys '" + key +
                            "' and another that differs only in case name the same column");
        }
        for (const EmbeddingTarget& target : targets) {
          if (AsciiLower(target.name) == AsciiLower(key)) {
            return BadRequest(where + ": the column '" + key +
                              "' is an embedding target and is computed, not given");
          }
        }
        // A null is dropped rather than stored, so it neither creates a column nor decides a kind.
        // The insert omits the column from its list and SQLite fills in the default.
        if (value.is_null()) continue;
        if (!KindOfValue(value))
          return BadRequest(where + "." + key + " has a value of no SQL kind");
        prepared.values.emplace_back(key, &value);
      }
      // At most one key can match the source here, since keys differing only in case were refused
      // above.
      for (const auto& [key, value] : prepared.values) {
        if (AsciiLower(key) != AsciiLower(source)) continue;
        if (!value->is_string()) {
          return BadRequest(where + "." + key + " is the embedding source and must be a string");
        }
        prepared.source_text = value->get<std::string>();
      }
      rows.push_back(std::move(prepared));
    }
    // A model behind an endpoint may take a while: the vectors are computed
    // before the write lock is taken, and a failure leaves nothing written.
    int dims = 0;
    if (any_dense) {
      std::vector<std::string> texts;
      for (const PreparedRow& row : rows) {
        if (row.source_text) texts.push_back(*row.source_text);
      }
      if (!texts.empty()) {
        // With a full-text target too, the tokenizer may reuse the analysis.
        auto vectors = embedder_->EmbedRows(texts, any_sparse, StopOf(stopped_, cancelled));
        if (!vectors) return FromEmbedding(vectors.error());
        dims = static_cast<int>(vectors->front().size());
        // `texts` skips rows without source text, so vectors are handed out by their own counter
        // and not by row number. With text in rows 0 and 2, row 0 takes vector 0 and row 2 takes
        // vector 1. Both loops must therefore test `source_text` in the same way and order.
        std::size_t next = 0;
        for (PreparedRow& row : rows) {
          if (row.source_text) row.dense_bytes = VectorBytes((*vectors)[next++]);
        }
      }
    }

    // The statements' time limit starts once the vectors are in: the
    // endpoint's own time limit bounds the wait for them.
    RequestGuard guard(limits_.statement_time, cancelled, stopped_);
    WriteSession session(*this, "insert");
    if (auto begun = session.Begun(); !begun) return tl::unexpected(begun.error());
    Database& db = session.db;
    // A snapshot from the start of the session. It does not change as columns are added below,
    // which is why `column_count` and `known` keep their own tally until the catalog is loaded
    // again.
    std::shared_ptr<const Catalog> catalog = session.catalog;
    bool catalog_changed = false;
    std::size_t column_count = catalog->columns.size();
    // Adds a column, or gives a kind to one that exists but is still pending. A pending column is
    // already in the count, so filling it in passes even at the limit. With a limit of 10 and 9
    // columns present, one new column succeeds and the next is refused. The returned string is the
    // full-text table's name when the kind is sparse.
    auto add_column = [&](const std::string& name, Kind kind,
                          const std::string& target_source) -> Outcome<std::string> {
      const auto* existing = catalog->Find(name);
      const bool pending = existing != nullptr && existing->kind == Kind::kPending;
      if (!pending && column_count >= static_cast<std::size_t>(limits_.max_columns)) {
        return BadRequest(
            "cannot add the column '" + name + "': the table has reached its limit of " +
            std::to_string(limits_.max_columns) + " columns (embedding targets included)");
      }
      auto added = AddColumn(db, name, kind, target_source, pending);
      if (!added) return added;
      if (!pending) ++column_count;
      catalog_changed = true;
      return added;
    };

    // Embedding targets: each is filled from one source column for good.
    std::vector<std::string> dense_columns;
    std::vector<std::string> fts_tables;
    // A target that already has a kind is reused only if both kind and source agree with the
    // request. The stored spelling of its name is then kept, not the request's. New and pending
    // targets go through `add_column`.
    for (const EmbeddingTarget& target : targets) {
      if (const auto* column = catalog->Find(target.name);
          column != nullptr && column->kind != Kind::kPending) {
        if (column->kind != target.kind) {
          return BadRequest("the column '" + column->name + "' already holds " +
                            std::string(KindName(column->kind)) + " values");
        }
        if (AsciiLower(column->source) != AsciiLower(source)) {
          return BadRequest("the target '" + column->name +
                            "' is already filled from the column '" + column->source + "'");
        }
        if (target.kind == Kind::kDense) {
          dense_columns.push_back(column->name);
        } else {
          fts_tables.push_back(column->fts_table);
        }
        continue;
      }
      auto fts_table = add_column(target.name, target.kind, source);
      if (!fts_table) return tl::unexpected(fts_table.error());
      if (target.kind == Kind::kDense) {
        dense_columns.push_back(target.name);
      } else {
        fts_tables.push_back(*fts_table);
      }
    }

    // New row keys become columns; the first non-null value decides the kind.
    std::set<std::string> known;
    for (const auto& column : catalog->columns) {
      if (column.kind != Kind::kPending) known.insert(AsciiLower(column.name));
    }
    for (const std::string& name : dense_columns) known.insert(AsciiLower(name));
    for (const PreparedRow& row : rows) {
      for (const auto& [key, value] : row.values) {
        if (known.count(AsciiLower(key)) != 0) continue;
        auto added = add_column(key, *KindOfValue(*value), "");
        if (!added) return tl::unexpected(added.error());
        known.insert(AsciiLower(key));
      }
    }
    // Loaded inside the still open session, so the new columns can be looked up below, while the
    // shared catalog is replaced only after the commit.
    if (catalog_changed) {
      // Readers learn of the new columns only once they are committed.
      auto loaded = LoadCatalog();
      if (!loaded) return Internal(loaded.error());
      catalog = std::move(*loaded);
    }
    // The earlier check knew only the targets named in this request. This one uses the catalog and
    // so also refuses values for targets set up by earlier requests.
    for (const PreparedRow& row : rows) {
      for (const auto& [key, value] : row.values) {
        const auto* column = catalog->Find(key);
        if (column != nullptr && (column->kind == Kind::kDense || column->kind == Kind::kSparse)) {
          return BadRequest("the column '" + key +
                            "' is an embedding target and is computed, not given");
        }
      }
    }

    // Held back until the commit succeeds, then published; an insert that fails later must not
    // announce an embedding the database does not hold.
    std::optional<EmbeddingRecord> new_record;
    if (!dense_columns.empty()) {
      auto settled = SettleEmbedding(db, dims);
      if (!settled) return tl::unexpected(settled.error());
      new_record = std::move(*settled);
    }

    // Rows that list the same columns in the same order share one prepared statement, so a uniform
    // batch prepares its SQL once.
    std::map<std::string, Statement> inserts;  // by column list
    // One batch serves all dense columns, because every target in an insert is computed from the
    // same source text.
    DenseVectorIndex::Batch dense_batch;       // published once committed
    std::vector<Statement> fts_inserts;
    // Runs in parallel with `fts_tables` and `fts_inserts`: position i in each belongs to the same
    // full-text target.
    std::vector<SparsePostingIndex::Batch> sparse_batches(fts_tables.size());  // the same
    for (const std::string& table : fts_tables) {
      auto stmt =
          db.Prepare("INSERT INTO " + QuoteIdentifier(table) + "(rowid, body) VALUES(?, ?)");
      if (!stmt) return FromSql(stmt.error(), "cannot insert");
      fts_inserts.push_back(std::move(*stmt));
    }
    for (const PreparedRow& row : rows) {
      // Values come first and dense targets last, and the binding below must follow that order. A
      // row with `a` and `b` and one dense target `v` lists a, b, v with three marks; the values
      // take parameters 1 and 2, the vector takes 3.
      std::string columns;
      std::string marks;
      for (const auto& [key, value] : row.values) {
        columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(key);
        marks += marks.empty() ? "?" : ", ?";
      }
      for (const std::string& dense : dense_columns) {
        columns += (columns.empty() ? "" : ", ") + QuoteIdentifier(dense);
        marks += marks.empty() ? "?" : ", ?";
      }
      auto found = inserts.find(columns);
      if (found == inserts.end()) {
        // A row can end up with no columns, for instance {} with no dense target. SQL has no empty
        // column list, so such a row needs the DEFAULT VALUES form.
        const std::string sql = columns.empty()
                                    ? std::string("INSERT INTO chunks DEFAULT VALUES")
                                    : "INSERT INTO chunks(" + columns + ") VALUES(" + marks + ")";
        auto stmt = db.Prepare(sql);
        if (!stmt) return FromSql(stmt.error(), "cannot insert");
        found = inserts.emplace(columns, std::move(*stmt)).first;
      }
      Statement& stmt = found->second;
      stmt.Reset();
      int index = 1;
      for (const auto& [key, value] : row.values) {
        switch (value->type()) {
          case Json::value_t::string:
            stmt.BindText(index, value->get_ref<const std::string&>());
            break;
          case Json::value_t::boolean:
            stmt.BindInt64(index, value->get<bool>() ? 1 : 0);
            break;
          case Json::value_t::number_integer:
            stmt.BindInt64(index, value->get<std::int64_t>());
            break;
          case Json::value_t::number_unsigned: {
            const auto number = value->get<std::uint64_t>();
            // SQLite integers are signed 64-bit. Larger numbers are kept as doubles and lose exact
            // digits: 18446744073709551615 is stored as about 1.8446744073709552e19, where a cast
            // would have given -1.
            if (number > static_cast<std::uint64_t>(INT64_MAX)) {
              stmt.BindDouble(index, static_cast<double>(number));
            } else {
              stmt.BindInt64(index, static_cast<std::int64_t>(number));
            }
            break;
          }
          case Json::value_t::number_float:
            stmt.BindDouble(index, value->get<double>());
            break;
          // Arrays and objects are stored as compact JSON text. With the `replace` handler,
          // invalid UTF-8 becomes the replacement character; the default handler would throw.
          default:
            stmt.BindText(index, value->dump(-1, ' ', false, Json::error_handler_t::replace));
            break;
        }
        ++index;
      }
      // `index` carries on from the values. Every dense column gets the same bytes, or NULL when
      // the row has no source text.
      for (std::size_t d = 0; d < dense_columns.size(); ++d, ++index) {
        if (row.source_text) {
          stmt.BindBlob(index, row.dense_bytes.data(), row.dense_bytes.size());
        } else {
          stmt.BindNull(index);
        }
      }
      if (auto done = stmt.Run(); !done) return FromSql(done.error(), "cannot insert");
      // Read straight after the insert into `chunks`: the full-text inserts below use the same
      // connection and would set the last rowid too. This key links the row to its index entries.
      const std::int64_t row_key = sqlite3_last_insert_rowid(db.get());
      // Without source text there is nothing to index, so the row stays out of the dense, posting
      // and full-text indexes.
      if (!row.source_text) continue;
      if (!dense_columns.empty()) {
        dense_batch.Put(row_key, std::move(*QuantizedFromBytes(row.dense_bytes, dims)));
      }
      if (!fts_inserts.empty()) {
        // Before the full-text index takes the kept analysis of the text.
        const std::vector<std::string> terms = RowTerms(*row.source_text);
        for (SparsePostingIndex::Batch& batch : sparse_batches) batch.Put(row_key, terms);
      }
      for (Statement& fts : fts_inserts) {
        fts.Reset();
        fts.BindInt64(1, row_key);
        fts.BindText(2, *row.source_text);
        if (auto done = fts.Run(); !done) {
          return FromSql(done.error(), "cannot index");
        }
      }
    }
    // The prepared statements are released before the commit.
    inserts.clear();
    fts_inserts.clear();
    // Taken only now, so that the long work above does not hold it. It stays locked until the
    // lambda returns, which makes the commit and the index updates after it one step for anyone
    // else who takes this mutex.
    std::unique_lock commit(commit_mutex_);
    // Raised before the commit is tried, so the counter also moves when the commit fails. It does
    // not count successes.
    ++commits_;
    if (auto committed = session.Commit(); !committed) return tl::unexpected(committed.error());
    if (new_record) PublishEmbedding(*new_record);
    for (const std::string& dense : dense_columns) DenseIndex(dense)->Apply(dense_batch);
    for (std::size_t i = 0; i < fts_tables.size(); ++i) {
      SparseIndex(fts_tables[i])->Apply(sparse_batches[i]);
    }
    // Only an insert that added or filled in a column replaces the shared catalog.
    if (catalog_changed) PublishCatalog(catalog);
    return Json{{"inserted_count", rows.size()}};
  });
}

namespace {

// Puts the row's embedding targets of one source back in step with its text.
struct Reembedder {
  std::vector<Statement> dense_updates;                    // SET target = ?1 WHERE _row = ?2
  // The batches are owned by Update's maps, not by this struct. They must outlive it, since they
  // are applied after the reembedders are cleared.
  std::vector<DenseVectorIndex::Batch*> dense_batches;     // one per dense update
  // The full-text statements and `sparse_batches` run in parallel; Update adds one of each per
  // sparse column, and Apply walks them with one index.
  std::vector<Statement> fts_deletes;                      // WHERE rowid = ?1
  std::vector<Statement> fts_inserts;                      // (rowid, body) = (?1, ?2)
  std::vector<SparsePostingIndex::Batch*> sparse_batches;  // one per full-text index

  // `vector` is the embedding of `text` when the source feeds a dense target.
  SqlResult<void> Apply(std::int64_t row_key, const std::optional<std::string>& text,
                        const std::vector<float>* vector) {
    // An absent text means the source became NULL: the vector column is set to NULL and the row
    // leaves the indexes. When there is text and at least one dense update, `vector` must not be
    // null, because it is dereferenced below.
    std::string bytes;
    if (vector != nullptr) bytes = VectorBytes(*vector);
    for (std::size_t i = 0; i < dense_updates.size(); ++i) {
      Statement& stmt = dense_updates[i];
      stmt.Reset();
      if (text) {
        stmt.BindBlob(1, bytes.data(), bytes.size());
        dense_batches[i]->Put(row_key, vector->data(), static_cast<int>(vector->size()));
      } else {
        stmt.BindNull(1);
        dense_batches[i]->Erase(row_key);
      }
      stmt.BindInt64(2, row_key);
      if (auto done = stmt.Run(); !done) return done;
    }
    std::vector<std::string> terms;
    // The terms are worked out once and shared by all the full-text targets of this source.
    if (text && !fts_inserts.empty()) terms = RowTerms(*text);
    for (std::size_t i = 0; i < fts_deletes.size(); ++i) {
      if (text) {
        sparse_batches[i]->Put(row_key, terms);
      } else {
        sparse_batches[i]->Erase(row_key);
      }
      // The old entry is deleted in both cases and a new one is added only if there is text, so a
      // changed row never has two full-text entries.
      fts_deletes[i].Reset();
      fts_deletes[i].BindInt64(1, row_key);
      if (auto done = fts_deletes[i].Run(); !done) return done;
      if (!text) continue;
      fts_inserts[i].Reset();
      fts_inserts[i].BindInt64(1, row_key);
      fts_inserts[i].BindText(2, *text);
      if (auto done = fts_inserts[i].Run(); !done) return done;
    }
    return {};
  }
};

// Keeps NULL and the empty string apart, so that a change from one to the other is seen as a
// change of text.
std::optional<std::string> TextAt(const Statement& stmt, int index) {
  if (stmt.ColumnType(index) == SQLITE_NULL) return std::nullopt;
  return stmt.ColumnText(index);
}

// Visits each row the caller's condition picks, under the read-only
// authorizer; `extra_columns` (", a, b" or empty) follow the row key in the
// visited statement. `verb` names the request in its errors.
template <typename Visit>
Outcome<void> ForEachMatch(Database& db, AuthorizerState& auth, const std::string& extra_columns,
                           const std::optional<std::string>& condition, const std::string& verb,
                           Visit visit) {
  // Stays alive until the function returns, because the caller's condition is evaluated while
  // stepping and not only while preparing.
  CallerSql caller(auth, SqlAccess::kRead);
  auto select = PrepareCallerSql(
      db, auth, "SELECT _row" + extra_columns + " FROM chunks" + WhereClause(condition), 0,
      "invalid " + verb + "_condition");
  if (!select) return tl::unexpected(select.error());
  while (true) {
    auto row = select->Step();
    if (!row) return FromSql(row.error(), verb + " failed", &auth);
    if (!*row) return {};
    // `visit` gets the statement in mid-scan. Both uses only copy the row out and write after the
    // scan has ended, so the scan never meets rows changed by its own request.
    visit(*select);
  }
}

}  // namespace

// Goes in steps that must keep their order: collect the matching keys with their old source texts,
// run the caller's SET list on each key, read the texts again, and bring vectors and full-text
// entries in step with those that differ.
TableAnswer TableStore::Update(const Json& request, const CancelCheck& cancelled) {
  return Guarded([&]() -> Outcome<Json> {
    RequestGuard guard(limits_.statement_time, cancelled, stopped_);
    if (auto admitted = Admit(); !admitted) return tl::unexpected(admitted.error());
    if (!request.is_object()) return BadRequest("the request body must be a JSON object");
    const auto values_it = request.find("update_values");
    if (values_it == request.end() || !values_it->is_string()) {
      return BadRequest("update_values must be a string");
    }
    const std::string values = values_it->get<std::string>();
    if (IsBlank(values)) return BadRequest("update_values must not be empty");
    if (auto wrong = CheckFragment(values, FragmentPlace::kSetList)) {
      return BadRequest("invalid update_values: " + *wrong);
    }
    auto condition = Condition(request, "update_condition");
    if (!condition) return tl::unexpected(condition.error());

    WriteSession session(*this, "update");
    if (auto begun = session.Begun(); !begun) return tl::unexpected(begun.error());
    Database& db = session.db;
    AuthorizerState& auth = session.auth;
    std::shared_ptr<const Catalog> catalog = session.catalog;

    // Source columns that feed a target, and what each feeds.
    std::vector<std::string> sources;
    std::vector<Reembedder> reembedders;
    std::map<std::string, DenseVectorIndex::Batch>
        dense_batches;  // by dense column, published once committed
    std::map<std::string, SparsePostingIndex::Batch> sparse_batches;  // by full-text table
    // The columns the caller's SET list is barred from: the row key, which ties a row to its index
    // entries, and the dense columns, which are computed.
    std::vector<std::string> fixed_columns = {kRowKey};
    for (const auto& column : catalog->columns) {
      if (column.kind == Kind::kDense) fixed_columns.push_back(AsciiLower(column.name));
      if (column.kind != Kind::kDense && column.kind != Kind::kSparse) continue;
      const auto* source = catalog->Find(column.source);
      if (source == nullptr) continue;  // no row has had the source column yet
      std::size_t index = 0;
      // Groups targets by source. If a dense `v` and a sparse `s` are both filled from `body`,
      // `sources` holds `body` once and its reembedder has one dense update and one delete and
      // insert pair.
      while (index < sources.size() && AsciiLower(sources[index]) != AsciiLower(source->name)) {
        ++index;
      }
      if (index == sources.size()) {
        sources.push_back(source->name);
        reembedders.emplace_back();
      }
      // Taken after `emplace_back`, which may move the vector's elements and would leave an
      // earlier reference dangling.
      Reembedder& reembedder = reembedders[index];
      if (column.kind == Kind::kDense) {
        auto stmt = db.Prepare("UPDATE chunks SET " + QuoteIdentifier(column.name) +
                               " = ?1 WHERE _row = ?2");
        if (!stmt) return FromSql(stmt.error(), "cannot update");
        reembedder.dense_updates.push_back(std::move(*stmt));
        // The pointer stays valid as more columns are added, because a `std::map` does not move
        // its nodes. A vector of batches would not give that.
        reembedder.dense_batches.push_back(&dense_batches[column.name]);
      } else {
        const std::string fts = QuoteIdentifier(column.fts_table);
        auto erase = db.Prepare("DELETE FROM " + fts + " WHERE rowid = ?1");
        auto insert = db.Prepare("INSERT INTO " + fts + "(rowid, body) VALUES(?1, ?2)");
        if (!erase) return FromSql(erase.error(), "cannot update");
        if (!insert) return FromSql(insert.error(), "cannot update");
        reembedder.fts_deletes.push_back(std::move(*erase));
        reembedder.fts_inserts.push_back(std::move(*insert));
        reembedder.sparse_batches.push_back(&sparse_batches[column.fts_table]);
      }
    }
    // Each name brings its own leading comma, so the list can follow `_row` directly. For sources
    // a and b it is ", a, b"; the second read has no row key and drops the first two characters to
    // get "a, b".
    std::string source_list;
    for (const std::string& source : sources) source_list += ", " + QuoteIdentifier(source);

    struct Matched {
      std::int64_t row_key;
      std::vector<std::optional<std::string>> texts;
    };
    // All matches are fixed before the first write. With the condition n < 5 and the change n = n
    // + 1, a row with n = 3 is updated once to 4 and is not picked up again.
    std::vector<Matched> matched;
    auto selected =
        ForEachMatch(db, auth, source_list, *condition, "update", [&](const Statement& select) {
          Matched m{select.ColumnInt64(0), {}};
          for (std::size_t i = 0; i < sources.size(); ++i) {
            // Column 0 is the row key, so source i is in column i + 1. The second read below has
            // no key column and uses i.
            m.texts.push_back(TextAt(select, static_cast<int>(i + 1)));
          }
          matched.push_back(std::move(m));
        });
    if (!selected) return tl::unexpected(selected.error());
    std::int64_t updated = 0;
    {
      // The block ends the caller's restrictions before re-embedding starts, as the store's own
      // statements then write the dense columns listed as fixed.
      CallerSql caller(auth, SqlAccess::kUpdate, fixed_columns);
      auto update = PrepareCallerSql(db, auth, "UPDATE chunks SET " + values + " WHERE _row = ?1",
                                     1, "invalid update_values");
      if (!update) return tl::unexpected(update.error());
      for (const Matched& m : matched) {
        update->Reset();
        update->BindInt64(1, m.row_key);
        if (auto done = update->Run(); !done) return FromSql(done.error(), "update failed", &auth);
        // Each statement aims at one key, so this adds up the rows touched. A row set to the
        // values it already had is counted too.
        updated += sqlite3_changes(db.get());
      }
    }
    std::optional<EmbeddingRecord> new_record;
    // Declared outside the block below so that the fresh time limit, once set, also covers the
    // commit.
    std::optional<RequestGuard> after_embedding;
    if (!sources.empty()) {
      // Sources whose text the update changed, and their new text.
      struct Changed {
        std::int64_t row_key;
        std::size_t source;
        std::optional<std::string> text;
      };
      std::vector<Changed> changed;
      auto reread = db.Prepare("SELECT " + source_list.substr(2) + " FROM chunks WHERE _row = ?1");
      if (!reread) return FromSql(reread.error(), "cannot re-embed");
      for (const Matched& m : matched) {
        reread->Reset();
        reread->BindInt64(1, m.row_key);
        auto row = reread->Step();
        if (!row) return FromSql(row.error(), "cannot re-embed");
        if (!*row) continue;
        for (std::size_t i = 0; i < sources.size(); ++i) {
          std::optional<std::string> text = TextAt(*reread, static_cast<int>(i));
          // Compares actual texts instead of looking at which columns the SET list names. An
          // update that leaves the source text the same costs no embedding call.
          if (text != m.texts[i]) changed.push_back({m.row_key, i, std::move(text)});
        }
      }
      reread = Statement();
      // Decides both which texts are sent and which changes take a vector. The two loops must use
      // the same test, or vectors would be paired with the wrong rows.
      auto feeds_dense = [&](const Changed& c) {
        return c.text && !reembedders[c.source].dense_updates.empty();
      };
      std::vector<std::string> texts;
      bool full_text_next = false;
      for (const Changed& c : changed) {
        if (!feeds_dense(c)) continue;
        texts.push_back(*c.text);
        // True if at least one text being embedded also feeds a full-text index; like `any_sparse`
        // in Insert, it is passed on to EmbedRows.
        full_text_next = full_text_next || !reembedders[c.source].fts_inserts.empty();
      }
      Vectors vectors;
      if (!texts.empty()) {
        auto embedded = embedder_->EmbedRows(texts, full_text_next, StopOf(stopped_, cancelled));
        if (!embedded) return FromEmbedding(embedded.error());
        vectors = std::move(*embedded);
        auto settled = SettleEmbedding(db, static_cast<int>(vectors.front().size()));
        if (!settled) return tl::unexpected(settled.error());
        new_record = std::move(*settled);
        // The wait for the endpoint is bounded by its own time limit; the
        // statements left get theirs afresh.
        after_embedding.emplace(limits_.statement_time, cancelled, stopped_);
      }
      std::size_t next = 0;
      for (const Changed& c : changed) {
        // The counter moves only for changes that were embedded. If row 1 has new text, row 2
        // became NULL and row 3 has new text, they get vector 0, no vector and vector 1.
        const std::vector<float>* vector = feeds_dense(c) ? &vectors[next++] : nullptr;
        if (auto done = reembedders[c.source].Apply(c.row_key, c.text, vector); !done) {
          return FromSql(done.error(), "cannot re-embed");
        }
      }
    }
    reembedders.clear();
    std::unique_lock commit(commit_mutex_);
    ++commits_;
    if (auto committed = session.Commit(); !committed) return tl::unexpected(committed.error());
    if (new_record) PublishEmbedding(*new_record);
    // Unlike in Insert, each dense column has its own batch, because columns may be filled from
    // different sources and so have different changed rows.
    for (const auto& [column, batch] : dense_batches) DenseIndex(column)->Apply(batch);
    for (const auto& [table, batch] : sparse_batches) SparseIndex(table)->Apply(batch);
    return Json{{"updated_count", updated}};
  });
}

// Collects the matching keys first, then deletes each from `chunks` and from every full-text table
// in the same session.
TableAnswer TableStore::Delete(const Json& request, const CancelCheck& cancelled) {
  return Guarded([&]() -> Outcome<Json> {
    RequestGuard guard(limits_.statement_time, cancelled, stopped_);
    if (auto admitted = Admit(); !admitted) return tl::unexpected(admitted.error());
    if (!request.is_object()) return BadRequest("the request body must be a JSON object");
    auto condition = Condition(request, "delete_condition");
    if (!condition) return tl::unexpected(condition.error());

    WriteSession session(*this, "delete");
    if (auto begun = session.Begun(); !begun) return tl::unexpected(begun.error());
    Database& db = session.db;
    AuthorizerState& auth = session.auth;
    std::shared_ptr<const Catalog> catalog = session.catalog;
    std::vector<std::int64_t> rows;
    auto selected = ForEachMatch(db, auth, "", *condition, "delete", [&](const Statement& select) {
      rows.push_back(select.ColumnInt64(0));
    });
    if (!selected) return tl::unexpected(selected.error());
    // Every statement takes the row key as ?1, so one loop can run them all. Dense columns need
    // none: their vectors are stored in the `chunks` row and go with it.
    std::vector<Statement> erasers;
    auto erase_row = db.Prepare("DELETE FROM chunks WHERE _row = ?1");
    if (!erase_row) return FromSql(erase_row.error(), "cannot delete");
    erasers.push_back(std::move(*erase_row));
    for (const auto& column : catalog->columns) {
      if (column.kind != Kind::kSparse) continue;
      auto erase =
          db.Prepare("DELETE FROM " + QuoteIdentifier(column.fts_table) + " WHERE rowid = ?1");
      if (!erase) return FromSql(erase.error(), "cannot delete");
      erasers.push_back(std::move(*erase));
    }
    for (std::int64_t row_key : rows) {
      for (Statement& eraser : erasers) {
        eraser.Reset();
        eraser.BindInt64(1, row_key);
        if (auto done = eraser.Run(); !done) return FromSql(done.error(), "cannot delete");
      }
    }
    erasers.clear();
    // An erasure names only the row key, so one batch of each kind fits every index of that kind.
    DenseVectorIndex::Batch erased;
    SparsePostingIndex::Batch erased_terms;
    for (std::int64_t row_key : rows) {
      erased.Erase(row_key);
      erased_terms.Erase(row_key);
    }
    std::unique_lock commit(commit_mutex_);
    ++commits_;
    if (auto committed = session.Commit(); !committed) return tl::unexpected(committed.error());
    // Reached only after a successful commit, with the mutex still held, in the same order as
    // Insert and Update.
    for (const auto& column : catalog->columns) {
      if (column.kind == Kind::kDense) DenseIndex(column.name)->Apply(erased);
      if (column.kind == Kind::kSparse) SparseIndex(column.fts_table)->Apply(erased_terms);
    }
    return Json{{"deleted_count", rows.size()}};
  });
}

}  // namespace tarnwick::local_gateway
