#include "table_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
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
  auto writer = Connection::Open(db_file);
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
  store->PublishCatalog(std::move(*catalog));
  return store;
}

std::shared_ptr<const TableStore::Catalog> TableStore::CurrentCatalog() {
  std::lock_guard lock(catalog_mutex_);
  return catalog_;
}

tl::expected<std::shared_ptr<const TableStore::Catalog>, std::string> TableStore::LoadCatalog() {
  auto stmt = writer_->db.Prepare(
      "SELECT name, kind, coalesce(source, ''), coalesce(fts_table, '') FROM _columns"
      " ORDER BY position");
  if (!stmt) return tl::unexpected("cannot read the columns: " + stmt.error().message);
  auto catalog = std::make_shared<Catalog>();
  while (true) {
    auto row = stmt->Step();
    if (!row) return tl::unexpected("cannot read the columns: " + row.error().message);
    if (!*row) break;
    catalog->columns.push_back(Catalog::Column{stmt->ColumnText(0),
                                               KindFromName(stmt->ColumnText(1)),
                                               stmt->ColumnText(2), stmt->ColumnText(3)});
  }
  return catalog;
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
