#include "table_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "table_internals.h"

namespace tarnwick::local_gateway {

using nlohmann::json;
using namespace table_internal;

TableStore::TableStore(std::filesystem::path db_file, const TableLimits& limits)
    : db_file_(std::move(db_file)), limits_(limits) {}

void TableStore::Stop() { stopped_.store(true); }

TableStore::~TableStore() = default;

tl::expected<std::unique_ptr<TableStore>, std::string> TableStore::Open(
    const std::filesystem::path& db_file, const TableLimits& limits) {
  std::error_code ec;
  if (db_file.has_parent_path()) std::filesystem::create_directories(db_file.parent_path(), ec);
  std::unique_ptr<TableStore> store(new TableStore(db_file, limits));
  auto writer = Connection::Open(db_file, limits);
  if (!writer)
    return tl::unexpected("cannot open " + db_file.string() + ": " + writer.error().message);
  store->writer_ = std::move(*writer);
  Database& db = store->writer_->db;
  auto wal = db.Prepare("PRAGMA journal_mode=WAL");
  if (!wal) return tl::unexpected("cannot set WAL mode: " + wal.error().message);
  auto stepped = wal->Step();
  if (!stepped || !*stepped || AsciiLower(wal->ColumnText(0)) != "wal") {
    return tl::unexpected(std::string("the database cannot use WAL mode"));
  }
  wal = Statement();
  // FULL makes every commit durable before the answer goes out.
  auto created = db.Execute(
      "PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS chunks(_row INTEGER PRIMARY KEY);"
      "CREATE TABLE IF NOT EXISTS _columns(position INTEGER PRIMARY KEY,"
      " name TEXT NOT NULL UNIQUE COLLATE NOCASE, kind TEXT NOT NULL, source TEXT,"
      " fts_table TEXT)");
  if (!created) return tl::unexpected("cannot create the tables: " + created.error().message);
  std::lock_guard lock(store->write_mutex_);
  auto catalog = store->LoadCatalog();
  if (!catalog) return tl::unexpected(catalog.error());
  bool missing_preset = false;
  for (std::string_view name : kPresetColumns) {
    missing_preset = missing_preset || (*catalog)->Find(name) == nullptr;
  }
  if (missing_preset) {
    Transaction transaction(db, true);
    if (transaction.error()) return tl::unexpected(transaction.error()->message);
    for (std::string_view name : kPresetColumns) {
      if ((*catalog)->Find(name) != nullptr) continue;
      auto added = AddColumn(db, std::string(name), Kind::kPending, "", false);
      if (!added)
        return tl::unexpected("cannot add the column " + std::string(name) + ": " +
                              added.error().message);
    }
    if (auto committed = transaction.Commit(); !committed) {
      return tl::unexpected("cannot add the preset columns: " + committed.error().message);
    }
    catalog = store->LoadCatalog();
    if (!catalog) return tl::unexpected(catalog.error());
  }
  store->PublishCatalog(std::move(*catalog));
  if (auto prepared = store->PrepareIndexes(); !prepared) return tl::unexpected(prepared.error());
  return store;
}

std::shared_ptr<DenseVectorIndex> TableStore::DenseIndex(const std::string& column) {
  std::lock_guard lock(dense_mutex_);
  auto& index = dense_indexes_[AsciiLower(column)];
  if (index == nullptr) index = std::make_shared<DenseVectorIndex>(kEmbeddingDims);
  return index;
}

tl::expected<void, std::string> TableStore::PrepareIndexes() {
  Database& db = writer_->db;
  const std::shared_ptr<const Catalog> catalog = CurrentCatalog();
  auto fail = [](const std::string& what, const SqlError& error) {
    return tl::unexpected(what + ": " + error.message);
  };
  if (auto made = db.Execute(
          "CREATE TABLE IF NOT EXISTS _settings(name TEXT PRIMARY KEY, value INTEGER NOT NULL)");
      !made) {
    return fail("cannot create the settings table", made.error());
  }
  auto read = db.Prepare("SELECT value FROM _settings WHERE name = 'analysis_version'");
  if (!read) return fail("cannot read the analysis version", read.error());
  auto found = read->Step();
  if (!found) return fail("cannot read the analysis version", found.error());
  // Tables indexed before the version was recorded used the first analysis.
  const std::int64_t stored = *found ? read->ColumnInt64(0) : (catalog->HasTargets() ? 1 : 0);
  read = Statement();

  if (stored != kAnalysisVersion) {
    Transaction transaction(db, true);
    if (transaction.error()) return fail("cannot rebuild the indexes", *transaction.error());
    std::int64_t sparse = 0, dense = 0;
    for (const auto& column : catalog->columns) {
      if (column.kind == Kind::kSparse) {
        // The index's own copy of each text is re-read, so that it keeps
        // exactly the rows it held.
        const std::string fresh = column.fts_table + "_rebuilt";
        const std::string sql =
            CreateFtsTable(fresh) + "; INSERT INTO " + QuoteIdentifier(fresh) +
            "(rowid, body) SELECT rowid, body FROM " + QuoteIdentifier(column.fts_table) +
            "; DROP TABLE " + QuoteIdentifier(column.fts_table) + "; ALTER TABLE " +
            QuoteIdentifier(fresh) + " RENAME TO " + QuoteIdentifier(column.fts_table);
        if (auto done = db.Execute(sql); !done)
          return fail("cannot rebuild " + column.name, done.error());
        ++sparse;
      } else if (column.kind == Kind::kDense && catalog->Find(column.source) != nullptr) {
        const std::string target = QuoteIdentifier(column.name);
        auto select = db.Prepare("SELECT _row, " + QuoteIdentifier(column.source) +
                                 " FROM chunks WHERE " + target + " IS NOT NULL");
        auto update = db.Prepare("UPDATE chunks SET " + target + " = ?1 WHERE _row = ?2");
        if (!select) return fail("cannot rebuild " + column.name, select.error());
        if (!update) return fail("cannot rebuild " + column.name, update.error());
        while (true) {
          auto row = select->Step();
          if (!row) return fail("cannot rebuild " + column.name, row.error());
          if (!*row) break;
          const std::string bytes = VectorBytes(EmbedText(select->ColumnText(1)));
          update->Reset();
          update->BindBlob(1, bytes.data(), bytes.size());
          update->BindInt64(2, select->ColumnInt64(0));
          if (auto done = update->Run(); !done) {
            return fail("cannot rebuild " + column.name, done.error());
          }
        }
        ++dense;
      }
    }
    auto record = db.Prepare(
        "INSERT INTO _settings(name, value) VALUES('analysis_version', ?1)"
        " ON CONFLICT(name) DO UPDATE SET value = excluded.value");
    if (!record) return fail("cannot record the analysis version", record.error());
    record->BindInt64(1, kAnalysisVersion);
    if (auto done = record->Run(); !done) {
      return fail("cannot record the analysis version", done.error());
    }
    record = Statement();
    if (auto committed = transaction.Commit(); !committed) {
      db.Execute("ROLLBACK").has_value();
      return fail("cannot commit the rebuilt indexes", committed.error());
    }
    if (sparse + dense > 0) {
      std::fprintf(stderr,
                   "table: the text analysis changed (version %lld to %d): rebuilt %lld "
                   "full-text and %lld dense indexes of %s\n",
                   static_cast<long long>(stored), kAnalysisVersion, static_cast<long long>(sparse),
                   static_cast<long long>(dense), db_file_.string().c_str());
    }
  }

  for (const auto& column : catalog->columns) {
    if (column.kind != Kind::kDense) continue;
    auto select = db.Prepare("SELECT _row, " + QuoteIdentifier(column.name) +
                             " FROM chunks WHERE " + QuoteIdentifier(column.name) + " IS NOT NULL");
    if (!select) return fail("cannot load " + column.name, select.error());
    DenseVectorIndex::Batch batch;
    std::size_t pending = 0;
    while (true) {
      auto row = select->Step();
      if (!row) return fail("cannot load " + column.name, row.error());
      if (!*row) break;
      const auto vector = VectorFromBytes(select->ColumnBlob(1), kEmbeddingDims);
      if (!vector) continue;
      batch.Put(select->ColumnInt64(0), vector->data(), kEmbeddingDims);
      // Applied in parts: one batch of every row would hold a second copy
      // of the column while it loads.
      if (++pending == 4096) {
        DenseIndex(column.name)->Apply(batch);
        batch = {};
        pending = 0;
      }
    }
    DenseIndex(column.name)->Apply(batch);
  }
  return {};
}

std::shared_ptr<const TableStore::Catalog> TableStore::CurrentCatalog() {
  std::lock_guard lock(catalog_mutex_);
  return catalog_;
}

tl::expected<std::shared_ptr<const TableStore::Catalog>, std::string> TableStore::LoadCatalog() {
  auto catalog = ReadCatalog(writer_->db);
  if (!catalog) return tl::unexpected(catalog.error().message);
  return std::shared_ptr<const Catalog>(std::move(*catalog));
}

Outcome<std::shared_ptr<const TableStore::Catalog>> TableStore::SnapshotCatalog(Database& db) {
  // The published catalog is the common answer; a snapshot taken before or
  // after a commit that added columns reads its own.
  std::shared_ptr<const Catalog> published = CurrentCatalog();
  auto last = db.Prepare("SELECT coalesce(max(position), 0) FROM _columns");
  if (!last) return Internal("cannot read the columns: " + last.error().message);
  auto row = last->Step();
  if (!row) return FromSql(row.error(), "cannot read the columns");
  if (last->ColumnInt64(0) == published->last_position) return published;
  auto own = ReadCatalog(db);
  if (!own) return tl::unexpected(own.error());
  return std::shared_ptr<const Catalog>(std::move(*own));
}

Outcome<void> TableStore::Admit() const {
  if (stopped_.load()) return tl::unexpected(Failure{503, "the gateway is shutting down"});
  return {};
}

void TableStore::PublishCatalog(std::shared_ptr<const Catalog> catalog) {
  std::lock_guard lock(catalog_mutex_);
  catalog_ = std::move(catalog);
}

TableAnswer TableStore::Schema() {
  return Guarded([&]() -> Outcome<json> {
    std::shared_ptr<const Catalog> catalog = CurrentCatalog();
    json columns = json::array();
    for (const auto& column : catalog->columns) {
      if (column.kind == Kind::kPending) continue;  // no value has come yet
      json entry{{"name", column.name}, {"kind", KindName(column.kind)}};
      if (column.kind == Kind::kDense) {
        entry["source"] = column.source;
        entry["dimensions"] = kEmbeddingDims;
      } else if (column.kind == Kind::kSparse) {
        entry["source"] = column.source;
      }
      columns.push_back(std::move(entry));
    }
    return json{{"table", kTable}, {"columns", std::move(columns)}};
  });
}

TableAnswer TableStore::IndexedRowCount() {
  return Guarded([&]() -> Outcome<json> {
    std::shared_ptr<const Catalog> catalog = CurrentCatalog();
    if (!catalog->HasTargets()) return json{{"indexed_row_count", 0}};
    std::string condition;
    for (const auto& column : catalog->columns) {
      std::string part;
      if (column.kind == Kind::kDense) {
        part = QuoteIdentifier(column.name) + " IS NOT NULL";
      } else if (column.kind == Kind::kSparse) {
        part = "_row IN (SELECT rowid FROM " + QuoteIdentifier(column.fts_table) + ")";
      } else {
        continue;
      }
      condition += (condition.empty() ? "" : " OR ") + part;
    }
    ReaderLease lease(*this);
    std::string open_error;
    Connection* connection = lease.Get(&open_error);
    if (connection == nullptr) return Internal("cannot open the database: " + open_error);
    auto stmt = connection->db.Prepare("SELECT count(*) FROM chunks WHERE " + condition);
    if (!stmt) return Internal("cannot count: " + stmt.error().message);
    auto row = stmt->Step();
    if (!row || !*row) return Internal("cannot count");
    return json{{"indexed_row_count", stmt->ColumnInt64(0)}};
  });
}

}  // namespace tarnwick::local_gateway
