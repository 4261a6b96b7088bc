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

#include "bm25_function.h"
#include "sql_guard.h"
#include "sqlite_handle.h"
#include "text_embedding.h"

namespace tarnwick::local_gateway {

using nlohmann::json;

namespace {

// The one table of rows. "_row" is its key; names starting with '_' are ours.
constexpr char kTable[] = "chunks";
constexpr char kRowKey[] = "_row";
constexpr char kDefaultProjection[] = "*";

enum class Kind { kText, kInteger, kReal, kBoolean, kJson, kDense, kSparse };

constexpr std::pair<Kind, std::string_view> kKindNames[] = {
    {Kind::kText, "text"},           {Kind::kInteger, "integer"}, {Kind::kReal, "real"},
    {Kind::kBoolean, "boolean"},     {Kind::kJson, "json"},       {Kind::kDense, "dense_vector"},
    {Kind::kSparse, "sparse_vector"}};

std::string_view KindName(Kind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "text";
}

Kind KindFromName(std::string_view name) {
  for (const auto& [k, n] : kKindNames) {
    if (n == name) return k;
  }
  return Kind::kText;
}

std::string_view DeclaredType(Kind kind) {
  switch (kind) {
    case Kind::kInteger:
    case Kind::kBoolean:
      return "INTEGER";
    case Kind::kReal:
      return "REAL";
    case Kind::kDense:
      return "BLOB";
    default:
      return "TEXT";
  }
}

std::optional<Kind> KindOfValue(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return Kind::kText;
    case json::value_t::boolean:
      return Kind::kBoolean;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return Kind::kInteger;
    case json::value_t::number_float:
      return Kind::kReal;
    case json::value_t::object:
    case json::value_t::array:
      return Kind::kJson;
    default:
      return std::nullopt;
  }
}

// A failed operation: the HTTP status and the message for the caller.
struct Failure {
  int status = 400;
  std::string message;
};

template <typename T>
using Outcome = tl::expected<T, Failure>;

tl::unexpected<Failure> BadRequest(std::string message) {
  return tl::unexpected(Failure{400, std::move(message)});
}

tl::unexpected<Failure> Internal(std::string message) {
  return tl::unexpected(Failure{500, std::move(message)});
}

// Errors of SQL that the caller wrote are the caller's; busy, I/O and the like are ours.
tl::unexpected<Failure> FromSql(const SqlError& error, std::string_view what,
                                const AuthorizerState* auth = nullptr) {
  const int primary = error.code & 0xff;
  std::string message = error.message;
  // SQLite words some refusals as plain errors: the authorizer's reason is clearer.
  if (auth != nullptr && !auth->denial.empty()) message = auth->denial;
  const bool callers = primary == SQLITE_ERROR || primary == SQLITE_AUTH ||
                       primary == SQLITE_MISMATCH || primary == SQLITE_RANGE ||
                       primary == SQLITE_TOOBIG || primary == SQLITE_CONSTRAINT;
  return tl::unexpected(Failure{callers ? 400 : 500, std::string(what) + ": " + message});
}

TableAnswer Success(json data) {
  return TableAnswer{200, json{{"success", true}, {"data", std::move(data)}}};
}

TableAnswer ToAnswer(Outcome<json> outcome) {
  if (outcome) return Success(std::move(*outcome));
  return TableAnswer{outcome.error().status,
                     json{{"success", false}, {"error", outcome.error().message}}};
}

// Runs one operation, turning any exception into a 500 so that none escapes.
template <typename Fn>
TableAnswer Guarded(Fn&& fn) {
  try {
    return ToAnswer(fn());
  } catch (const std::exception& e) {
    return ToAnswer(Internal(std::string("internal error: ") + e.what()));
  } catch (...) {
    return ToAnswer(Internal("internal error"));
  }
}

bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// An optional string member: absent and null give nothing, another type is refused.
Outcome<std::optional<std::string>> OptionalString(const json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return BadRequest(std::string(key) + " must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

// The SQL condition of a request, checked; nothing when absent or blank.
Outcome<std::optional<std::string>> Condition(const json& request, const char* key) {
  auto text = OptionalString(request, key);
  if (!text) return tl::unexpected(text.error());
  if (!*text || IsBlank(**text)) return std::optional<std::string>();
  if (auto wrong = CheckFragment(**text, FragmentPlace::kCondition)) {
    return BadRequest(std::string("invalid ") + key + ": " + *wrong);
  }
  return text;
}

Outcome<std::string> Projection(const json& request) {
  auto text = OptionalString(request, "projection");
  if (!text) return tl::unexpected(text.error());
  if (!*text || IsBlank(**text)) return std::string(kDefaultProjection);
  if (auto wrong = CheckFragment(**text, FragmentPlace::kColumnList)) {
    return BadRequest("invalid projection: " + *wrong);
  }
  return **text;
}

std::string WhereClause(const std::optional<std::string>& condition) {
  return condition ? " WHERE (" + *condition + ")" : std::string();
}

std::string VectorBytes(const std::vector<float>& vector) {
  std::string bytes(vector.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), vector.data(), bytes.size());
  return bytes;
}

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

// The columns of the rows table as this program knows them.
struct TableStore::Catalog {
  struct Column {
    std::string name;
    Kind kind = Kind::kText;
    std::string source;     // embedding targets: the column whose text they index
    std::string fts_table;  // sparse targets: the FTS5 table holding the index
  };
  std::vector<Column> columns;

  const Column* Find(std::string_view name) const {
    const std::string lower = AsciiLower(name);
    for (const Column& column : columns) {
      if (AsciiLower(column.name) == lower) return &column;
    }
    return nullptr;
  }
  bool HasTargets() const {
    return std::any_of(columns.begin(), columns.end(), [](const Column& c) {
      return c.kind == Kind::kDense || c.kind == Kind::kSparse;
    });
  }
};

struct TableStore::Connection {
  Database db;
  AuthorizerState auth;

  static SqlResult<std::unique_ptr<Connection>> Open(const std::filesystem::path& file) {
    auto db = Database::Open(file);
    if (!db) return tl::unexpected(db.error());
    auto connection = std::make_unique<Connection>();
    connection->db = std::move(*db);
    connection->auth.table = kTable;
    // Dense search reads every vector of the table: keep the file mapped and a
    // cache large enough for a table of tens of thousands of rows.
    if (auto tuned =
            connection->db.Execute("PRAGMA cache_size=-65536; PRAGMA mmap_size=1073741824");
        !tuned) {
      return tl::unexpected(tuned.error());
    }
    sqlite3_set_authorizer(connection->db.get(), AuthorizeSql, &connection->auth);
    if (std::string error = RegisterBm25Function(connection->db.get()); !error.empty()) {
      return tl::unexpected(SqlError{SQLITE_ERROR, error});
    }
    return connection;
  }
};

namespace {

// Marks the statements prepared and run in its lifetime as the caller's SQL.
class CallerSql {
 public:
  CallerSql(AuthorizerState& auth, SqlAccess access, std::vector<std::string> fixed_columns = {})
      : auth_(auth) {
    auth_.access = access;
    auth_.fixed_columns = std::move(fixed_columns);
    auth_.denial.clear();
  }
  ~CallerSql() { auth_.access = SqlAccess::kTrusted; }
  CallerSql(const CallerSql&) = delete;
  CallerSql& operator=(const CallerSql&) = delete;

 private:
  AuthorizerState& auth_;
};

// A transaction that rolls back unless committed.
class Transaction {
 public:
  Transaction(Database& db, bool write) : db_(db) {
    auto begun = db_.Execute(write ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!begun) error_ = begun.error();
  }
  ~Transaction() {
    if (open_ && !error_) db_.Execute("ROLLBACK").has_value();
  }
  const std::optional<SqlError>& error() const { return error_; }
  SqlResult<void> Commit() {
    open_ = false;
    return db_.Execute("COMMIT");
  }

 private:
  Database& db_;
  std::optional<SqlError> error_;
  bool open_ = true;
};

// One result row as a JSON object, values read back by the kind of their column.
template <typename Catalog>
json RowObject(const Statement& stmt, const Catalog& catalog) {
  json row = json::object();
  for (int i = 0; i < stmt.ColumnCount(); ++i) {
    const std::string name = stmt.ColumnName(i);
    if (name == kRowKey) continue;
    const auto* column = catalog.Find(name);
    // Columns the catalog does not know (expressions, aliases) read as stored.
    const Kind kind = column != nullptr ? column->kind : Kind::kText;
    json value;
    switch (stmt.ColumnType(i)) {
      case SQLITE_INTEGER:
        if (kind == Kind::kBoolean) {
          value = stmt.ColumnInt64(i) != 0;
        } else {
          value = stmt.ColumnInt64(i);
        }
        break;
      case SQLITE_FLOAT:
        value = stmt.ColumnDouble(i);
        break;
      case SQLITE_TEXT: {
        std::string text = stmt.ColumnText(i);
        if (kind == Kind::kJson) {
          json parsed = json::parse(text, nullptr, false);
          value = parsed.is_discarded() ? json(std::move(text)) : std::move(parsed);
        } else {
          value = std::move(text);
        }
        break;
      }
      case SQLITE_BLOB: {
        const std::string_view blob = stmt.ColumnBlob(i);
        if (kind == Kind::kDense && blob.size() == kEmbeddingDims * sizeof(float)) {
          std::vector<float> vector(kEmbeddingDims);
          std::memcpy(vector.data(), blob.data(), blob.size());
          value = vector;
        } else {
          value = HexText(blob);
        }
        break;
      }
      default:
        break;  // NULL
    }
    row[name] = std::move(value);
  }
  return row;
}

}  // namespace

namespace {

// Prepares a statement that holds the caller's text under the authorizer's
// current access. The caller's text may not bring parameters of its own: they
// would shift ours and stay unbound.
Outcome<Statement> PrepareCallerSql(Database& db, AuthorizerState& auth, const std::string& sql,
                                    int own_parameters, std::string_view what) {
  auth.denial.clear();
  auto stmt = db.Prepare(sql);
  if (!stmt) return FromSql(stmt.error(), what, &auth);
  if (sqlite3_bind_parameter_count(stmt->get()) != own_parameters) {
    return BadRequest(std::string(what) +
                      ": parameters (?, :name) are not allowed in the SQL text");
  }
  return std::move(*stmt);
}

}  // namespace

class TableStore::ReaderLease {
 public:
  explicit ReaderLease(TableStore& store) : store_(store) {
    std::lock_guard lock(store_.pool_mutex_);
    if (!store_.idle_readers_.empty()) {
      connection_ = std::move(store_.idle_readers_.back());
      store_.idle_readers_.pop_back();
    }
  }
  ~ReaderLease() {
    if (connection_ == nullptr) return;
    std::lock_guard lock(store_.pool_mutex_);
    store_.idle_readers_.push_back(std::move(connection_));
  }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;

  // The leased connection, opened on first use; nullptr with the error when it cannot open.
  Connection* Get(std::string* error) {
    if (connection_ == nullptr) {
      auto opened = Connection::Open(store_.db_file_);
      if (!opened) {
        *error = opened.error().message;
        return nullptr;
      }
      connection_ = std::move(*opened);
    }
    return connection_.get();
  }

 private:
  TableStore& store_;
  std::unique_ptr<Connection> connection_;
};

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

// ---------------------------------------------------------------------------
// Insert

namespace {

struct EmbeddingTarget {
  std::string name;
  Kind kind = Kind::kDense;
};

struct PreparedRow {
  std::vector<std::pair<std::string, const json*>> values;  // non-null members
  std::optional<std::string> source_text;
  std::string dense_bytes;  // the embedding of source_text, when a dense target exists
};

}  // namespace

TableAnswer TableStore::Insert(const json& request, const CancelCheck& /*cancelled*/) {
  return Guarded([&]() -> Outcome<json> {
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
    std::vector<EmbeddingTarget> targets;
    for (std::size_t i = 0; i < config->size(); ++i) {
      const json& entry = (*config)[i];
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

    // Everything about the rows that needs no database is checked and computed
    // before the write lock is taken.
    std::vector<PreparedRow> rows;
    rows.reserve(data->size());
    for (std::size_t i = 0; i < data->size(); ++i) {
      const json& row = (*data)[i];
      const std::string where = "data[" + std::to_string(i) + "]";
      if (!row.is_object()) return BadRequest(where + " must be a JSON object");
      PreparedRow prepared;
      for (const auto& [key, value] : row.items()) {
        if (auto wrong = CheckColumnName(key)) return BadRequest(where + ": " + *wrong);
        for (const EmbeddingTarget& target : targets) {
          if (AsciiLower(target.name) == AsciiLower(key)) {
            return BadRequest(where + ": the column '" + key +
                              "' is an embedding target and is computed, not given");
          }
        }
        if (value.is_null()) continue;
        if (!KindOfValue(value))
          return BadRequest(where + "." + key + " has a value of no SQL kind");
        prepared.values.emplace_back(key, &value);
      }
      for (const auto& [key, value] : prepared.values) {
        if (AsciiLower(key) != AsciiLower(source)) continue;
        if (!value->is_string()) {
          return BadRequest(where + "." + key + " is the embedding source and must be a string");
        }
        prepared.source_text = value->get<std::string>();
      }
      if (any_dense && prepared.source_text) {
        prepared.dense_bytes = VectorBytes(EmbedText(*prepared.source_text));
      }
      rows.push_back(std::move(prepared));
    }

    std::lock_guard lock(write_mutex_);
    Database& db = writer_->db;
    std::shared_ptr<const Catalog> catalog = CurrentCatalog();
    Transaction transaction(db, true);
    if (transaction.error()) return FromSql(*transaction.error(), "cannot start the insert");
    bool catalog_changed = false;
    auto add_column = [&](const std::string& name, Kind kind,
                          const std::string& target_source) -> Outcome<std::string> {
      auto position = db.Prepare("SELECT coalesce(max(position), 0) + 1 FROM _columns");
      if (!position) return FromSql(position.error(), "cannot add a column");
      if (auto row = position->Step(); !row) return FromSql(row.error(), "cannot add a column");
      const std::int64_t number = position->ColumnInt64(0);
      std::string fts_table;
      std::string ddl;
      if (kind == Kind::kSparse) {
        fts_table = "_fts_" + std::to_string(number);
        ddl = "CREATE VIRTUAL TABLE " + QuoteIdentifier(fts_table) +
              " USING fts5(body, tokenize = 'unicode61 remove_diacritics 2')";
      } else {
        ddl = "ALTER TABLE chunks ADD COLUMN " + QuoteIdentifier(name) + " " +
              std::string(DeclaredType(kind));
        // Adjacent chunks are fetched by id: keep that lookup indexed.
        if (AsciiLower(name) == "id")
          ddl += "; CREATE INDEX IF NOT EXISTS _chunks_id ON chunks(id)";
      }
      if (auto done = db.Execute(ddl); !done) return FromSql(done.error(), "cannot add a column");
      auto record = db.Prepare(
          "INSERT INTO _columns(position, name, kind, source, fts_table) VALUES(?, ?, ?, ?, ?)");
      if (!record) return FromSql(record.error(), "cannot add a column");
      record->BindInt64(1, number);
      record->BindText(2, name);
      record->BindText(3, KindName(kind));
      if (target_source.empty()) {
        record->BindNull(4);
      } else {
        record->BindText(4, target_source);
      }
      if (fts_table.empty()) {
        record->BindNull(5);
      } else {
        record->BindText(5, fts_table);
      }
      if (auto done = record->Run(); !done) return FromSql(done.error(), "cannot add a column");
      catalog_changed = true;
      return fts_table;
    };

    // Embedding targets: each is filled from one source column for good.
    std::vector<std::string> dense_columns;
    std::vector<std::string> fts_tables;
    for (const EmbeddingTarget& target : targets) {
      if (const auto* column = catalog->Find(target.name)) {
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
    for (const auto& column : catalog->columns) known.insert(AsciiLower(column.name));
    for (const PreparedRow& row : rows) {
      for (const auto& [key, value] : row.values) {
        if (known.count(AsciiLower(key)) != 0) continue;
        auto added = add_column(key, *KindOfValue(*value), "");
        if (!added) return tl::unexpected(added.error());
        known.insert(AsciiLower(key));
      }
    }
    if (catalog_changed) {
      // Readers learn of the new columns only once they are committed.
      auto loaded = LoadCatalog();
      if (!loaded) return Internal(loaded.error());
      catalog = std::move(*loaded);
    }
    for (const PreparedRow& row : rows) {
      for (const auto& [key, value] : row.values) {
        const auto* column = catalog->Find(key);
        if (column != nullptr && (column->kind == Kind::kDense || column->kind == Kind::kSparse)) {
          return BadRequest("the column '" + key +
                            "' is an embedding target and is computed, not given");
        }
      }
    }

    std::map<std::string, Statement> inserts;  // by column list
    std::vector<Statement> fts_inserts;
    for (const std::string& table : fts_tables) {
      auto stmt =
          db.Prepare("INSERT INTO " + QuoteIdentifier(table) + "(rowid, body) VALUES(?, ?)");
      if (!stmt) return FromSql(stmt.error(), "cannot insert");
      fts_inserts.push_back(std::move(*stmt));
    }
    for (const PreparedRow& row : rows) {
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
          case json::value_t::string:
            stmt.BindText(index, value->get_ref<const std::string&>());
            break;
          case json::value_t::boolean:
            stmt.BindInt64(index, value->get<bool>() ? 1 : 0);
            break;
          case json::value_t::number_integer:
            stmt.BindInt64(index, value->get<std::int64_t>());
            break;
          case json::value_t::number_unsigned: {
            const auto number = value->get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(INT64_MAX)) {
              stmt.BindDouble(index, static_cast<double>(number));
            } else {
              stmt.BindInt64(index, static_cast<std::int64_t>(number));
            }
            break;
          }
          case json::value_t::number_float:
            stmt.BindDouble(index, value->get<double>());
            break;
          default:
            stmt.BindText(index, value->dump(-1, ' ', false, json::error_handler_t::replace));
            break;
        }
        ++index;
      }
      for (std::size_t d = 0; d < dense_columns.size(); ++d, ++index) {
        if (row.source_text) {
          stmt.BindBlob(index, row.dense_bytes.data(), row.dense_bytes.size());
        } else {
          stmt.BindNull(index);
        }
      }
      if (auto done = stmt.Run(); !done) return FromSql(done.error(), "cannot insert");
      const std::int64_t row_key = sqlite3_last_insert_rowid(db.get());
      if (!row.source_text) continue;
      for (Statement& fts : fts_inserts) {
        fts.Reset();
        fts.BindInt64(1, row_key);
        fts.BindText(2, *row.source_text);
        if (auto done = fts.Run(); !done) {
          return FromSql(done.error(), "cannot index");
        }
      }
    }
    inserts.clear();
    fts_inserts.clear();
    if (auto committed = transaction.Commit(); !committed) {
      db.Execute("ROLLBACK").has_value();
      return FromSql(committed.error(), "cannot commit the insert");
    }
    if (catalog_changed) PublishCatalog(catalog);
    return json{{"inserted_count", rows.size()}};
  });
}

// ---------------------------------------------------------------------------
// Reads

TableAnswer TableStore::Scan(const json& request, bool include_metrics,
                             const CancelCheck& /*cancelled*/) {
  return Guarded([&]() -> Outcome<json> {
    const auto started = std::chrono::steady_clock::now();
    if (!request.is_object()) return BadRequest("the request body must be a JSON object");
    auto projection = Projection(request);
    if (!projection) return tl::unexpected(projection.error());
    auto filter = Condition(request, "filter");
    if (!filter) return tl::unexpected(filter.error());
    std::int64_t limit = 20;
    if (const auto it = request.find("limit"); it != request.end() && !it->is_null()) {
      if (!it->is_number_integer()) return BadRequest("limit must be an integer");
      if (it->is_number_unsigned()) {
        limit = it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
                    ? INT64_MAX
                    : static_cast<std::int64_t>(it->get<std::uint64_t>());
      } else {
        limit = it->get<std::int64_t>();
      }
      if (limit < 0) return BadRequest("limit must not be negative (0 means no limit)");
    }

    std::shared_ptr<const Catalog> catalog = CurrentCatalog();
    ReaderLease lease(*this);
    std::string open_error;
    Connection* connection = lease.Get(&open_error);
    if (connection == nullptr) return Internal("cannot open the database: " + open_error);
    Transaction transaction(connection->db, false);
    if (transaction.error()) return FromSql(*transaction.error(), "cannot start the scan");

    CallerSql caller(connection->auth, SqlAccess::kRead);
    const std::string where = WhereClause(*filter);
    auto count = PrepareCallerSql(connection->db, connection->auth,
                                  "SELECT count(*) FROM chunks" + where, 0, "invalid filter");
    if (!count) return tl::unexpected(count.error());
    auto select =
        PrepareCallerSql(connection->db, connection->auth,
                         "SELECT " + *projection + " FROM chunks" + where +
                             " ORDER BY _row LIMIT " + std::to_string(limit == 0 ? -1 : limit),
                         0, "invalid projection");
    if (!select) return tl::unexpected(select.error());

    auto counted = count->Step();
    if (!counted) return FromSql(counted.error(), "scan failed", &connection->auth);
    const std::int64_t total = count->ColumnInt64(0);
    json results = json::array();
    while (true) {
      auto row = select->Step();
      if (!row) return FromSql(row.error(), "scan failed", &connection->auth);
      if (!*row) break;
      results.push_back(RowObject(*select, *catalog));
    }
    json data{{"results", std::move(results)}, {"total_count", total}};
    if (include_metrics) {
      const auto elapsed =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      data["metrics"] = json{{"elapsed_ms", elapsed},
                             {"matched_rows", total},
                             {"returned_rows", data["results"].size()}};
    }
    return data;
  });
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

// ---------------------------------------------------------------------------
// Search

namespace {

struct TextQuery {
  std::string column;
  std::string text;
  const json* parameters = nullptr;  // an object, or nullptr
};

Outcome<TextQuery> ReadTextQuery(const json& request, const std::string& mode) {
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
    for (const json& part : *text) {
      if (!part.is_string()) return BadRequest(mode + ".text must hold strings");
      if (!query.text.empty()) query.text += "\n";
      query.text += part.get<std::string>();
    }
  } else {
    return BadRequest(mode + ".text must be a non-empty array of strings");
  }
  if (const auto parameters = block->find("parameters");
      parameters != block->end() && !parameters->is_null()) {
    if (!parameters->is_object()) return BadRequest(mode + ".parameters must be an object");
    query.parameters = &*parameters;
  }
  return query;
}

// A number in parameters, or the fallback when absent; refused outside [low, high].
Outcome<double> NumberParameter(const json* parameters, const std::string& where, const char* key,
                                double fallback, double low, double high) {
  if (parameters == nullptr) return fallback;
  const auto it = parameters->find(key);
  if (it == parameters->end() || it->is_null()) return fallback;
  if (!it->is_number()) return BadRequest(where + "." + key + " must be a number");
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < low || value > high) {
    std::ostringstream range;
    range << where << "." << key << " must be between " << low << " and " << high;
    return BadRequest(range.str());
  }
  return value;
}

// Each distinct word of the text as a quoted FTS5 phrase, any of which may match.
std::string MatchExpression(std::string_view text) {
  std::vector<std::string> words = NormalisedWords(text);
  std::unordered_set<std::string> seen;
  std::string expression;
  for (const std::string& word : words) {
    if (!seen.insert(word).second) continue;
    if (!expression.empty()) expression += " OR ";
    expression += "\"" + word + "\"";
  }
  return expression;
}

using Ranking = std::vector<std::pair<double, std::int64_t>>;  // score, row; best first

void SortBestFirst(Ranking& ranking) {
  std::sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
}

std::string ColumnsOfKind(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace

TableAnswer TableStore::Search(const json& request, const CancelCheck& /*cancelled*/) {
  return Guarded([&]() -> Outcome<json> {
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

    std::shared_ptr<const Catalog> catalog = CurrentCatalog();
    auto resolve = [&](const TextQuery& query, Kind kind) -> Outcome<const Catalog::Column*> {
      const auto* column = catalog->Find(query.column);
      if (column != nullptr && column->kind == kind) return column;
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
    if (use_dense) {
      auto query = ReadTextQuery(request, "dense");
      if (!query) return tl::unexpected(query.error());
      auto column = resolve(*query, Kind::kDense);
      if (!column) return tl::unexpected(column.error());
      dense_query = std::move(*query);
      dense_column = *column;
    }
    if (use_sparse) {
      auto query = ReadTextQuery(request, "sparse");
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
        const json* parameters = nullptr;
        if (const auto it = fusion->find("parameters"); it != fusion->end() && !it->is_null()) {
          if (!it->is_object()) return BadRequest("fusion.parameters must be an object");
          parameters = &*it;
        }
        auto k = NumberParameter(parameters, "fusion.parameters", "k", 60.0, 0.0, 1e9);
        if (!k) return tl::unexpected(k.error());
        rrf_k = *k;
      }
    }

    ReaderLease lease(*this);
    std::string open_error;
    Connection* connection = lease.Get(&open_error);
    if (connection == nullptr) return Internal("cannot open the database: " + open_error);
    Database& db = connection->db;
    Transaction transaction(db, false);
    if (transaction.error()) return FromSql(*transaction.error(), "cannot start the search");

    Ranking dense_ranking;
    if (dense_query) {
      const std::vector<float> query = EmbedText(dense_query->text);
      const std::string column = QuoteIdentifier(dense_column->name);
      CallerSql caller(connection->auth, SqlAccess::kRead);
      auto stmt = PrepareCallerSql(db, connection->auth,
                                   "SELECT _row, " + column + " FROM chunks WHERE " + column +
                                       " IS NOT NULL" +
                                       (*filter ? " AND (" + **filter + ")" : std::string()),
                                   0, "invalid filter");
      if (!stmt) return tl::unexpected(stmt.error());
      float vector[kEmbeddingDims];
      while (true) {
        auto row = stmt->Step();
        if (!row) return FromSql(row.error(), "search failed", &connection->auth);
        if (!*row) break;
        const std::string_view blob = stmt->ColumnBlob(1);
        if (blob.size() != sizeof(vector)) continue;
        std::memcpy(vector, blob.data(), sizeof(vector));
        dense_ranking.emplace_back(Dot(query.data(), vector, kEmbeddingDims), stmt->ColumnInt64(0));
      }
      SortBestFirst(dense_ranking);
    }

    Ranking sparse_ranking;
    if (sparse_query) {
      std::optional<std::unordered_set<std::int64_t>> allowed;
      if (*filter) {
        CallerSql caller(connection->auth, SqlAccess::kRead);
        auto stmt = PrepareCallerSql(db, connection->auth,
                                     "SELECT _row FROM chunks WHERE (" + **filter + ")", 0,
                                     "invalid filter");
        if (!stmt) return tl::unexpected(stmt.error());
        allowed.emplace();
        while (true) {
          auto row = stmt->Step();
          if (!row) return FromSql(row.error(), "search failed", &connection->auth);
          if (!*row) break;
          allowed->insert(stmt->ColumnInt64(0));
        }
      }
      const std::string match = MatchExpression(sparse_query->text);
      if (!match.empty()) {
        const std::string fts = QuoteIdentifier(sparse_column->fts_table);
        auto stmt = db.Prepare("SELECT rowid, " + std::string(kBm25FunctionName) + "(" + fts +
                               ", ?, ?) FROM " + fts + " WHERE " + fts + " MATCH ?");
        if (!stmt) return Internal("cannot search: " + stmt.error().message);
        stmt->BindDouble(1, k1);
        stmt->BindDouble(2, b);
        stmt->BindText(3, match);
        while (true) {
          auto row = stmt->Step();
          if (!row) return FromSql(row.error(), "search failed");
          if (!*row) break;
          const std::int64_t row_key = stmt->ColumnInt64(0);
          if (allowed && allowed->count(row_key) == 0) continue;
          sparse_ranking.emplace_back(stmt->ColumnDouble(1), row_key);
        }
      }
      SortBestFirst(sparse_ranking);
    }

    Ranking ranking;
    if (mode == "dense") {
      ranking = std::move(dense_ranking);
    } else if (mode == "sparse") {
      ranking = std::move(sparse_ranking);
    } else {
      // Reciprocal Rank Fusion: each list adds 1 / (k + rank), ranks from 1.
      std::unordered_map<std::int64_t, double> fused;
      for (const Ranking* list : {&dense_ranking, &sparse_ranking}) {
        for (std::size_t i = 0; i < list->size(); ++i) {
          fused[(*list)[i].second] += 1.0 / (rrf_k + static_cast<double>(i + 1));
        }
      }
      for (const auto& [row_key, score] : fused) ranking.emplace_back(score, row_key);
      SortBestFirst(ranking);
    }

    json results = json::array();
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
        json object = RowObject(*stmt, *catalog);
        object["score"] = ranking[i].first;
        results.push_back(std::move(object));
      }
    }
    return json{
        {"results", std::move(results)}, {"total_count", ranking.size()}, {"search_mode", mode}};
  });
}

// ---------------------------------------------------------------------------
// Writes by condition

namespace {

// Puts the row's embedding targets of one source back in step with its text.
struct Reembedder {
  std::vector<Statement> dense_updates;  // SET target = ?1 WHERE _row = ?2
  std::vector<Statement> fts_deletes;    // WHERE rowid = ?1
  std::vector<Statement> fts_inserts;    // (rowid, body) = (?1, ?2)

  SqlResult<void> Apply(std::int64_t row_key, const std::optional<std::string>& text) {
    std::string bytes;
    if (text && !dense_updates.empty()) bytes = VectorBytes(EmbedText(*text));
    for (Statement& stmt : dense_updates) {
      stmt.Reset();
      if (text) {
        stmt.BindBlob(1, bytes.data(), bytes.size());
      } else {
        stmt.BindNull(1);
      }
      stmt.BindInt64(2, row_key);
      if (auto done = stmt.Run(); !done) return done;
    }
    for (std::size_t i = 0; i < fts_deletes.size(); ++i) {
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
  CallerSql caller(auth, SqlAccess::kRead);
  auto select = PrepareCallerSql(
      db, auth, "SELECT _row" + extra_columns + " FROM chunks" + WhereClause(condition), 0,
      "invalid " + verb + "_condition");
  if (!select) return tl::unexpected(select.error());
  while (true) {
    auto row = select->Step();
    if (!row) return FromSql(row.error(), verb + " failed", &auth);
    if (!*row) return {};
    visit(*select);
  }
}

}  // namespace

TableAnswer TableStore::Update(const json& request, const CancelCheck& /*cancelled*/) {
  return Guarded([&]() -> Outcome<json> {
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

    std::lock_guard lock(write_mutex_);
    Database& db = writer_->db;
    AuthorizerState& auth = writer_->auth;
    std::shared_ptr<const Catalog> catalog = CurrentCatalog();
    Transaction transaction(db, true);
    if (transaction.error()) return FromSql(*transaction.error(), "cannot start the update");

    // Source columns that feed a target, and what each feeds.
    std::vector<std::string> sources;
    std::vector<Reembedder> reembedders;
    std::vector<std::string> fixed_columns = {kRowKey};
    for (const auto& column : catalog->columns) {
      if (column.kind == Kind::kDense) fixed_columns.push_back(AsciiLower(column.name));
      if (column.kind != Kind::kDense && column.kind != Kind::kSparse) continue;
      const auto* source = catalog->Find(column.source);
      if (source == nullptr) continue;  // no row has had the source column yet
      std::size_t index = 0;
      while (index < sources.size() && AsciiLower(sources[index]) != AsciiLower(source->name)) {
        ++index;
      }
      if (index == sources.size()) {
        sources.push_back(source->name);
        reembedders.emplace_back();
      }
      Reembedder& reembedder = reembedders[index];
      if (column.kind == Kind::kDense) {
        auto stmt = db.Prepare("UPDATE chunks SET " + QuoteIdentifier(column.name) +
                               " = ?1 WHERE _row = ?2");
        if (!stmt) return FromSql(stmt.error(), "cannot update");
        reembedder.dense_updates.push_back(std::move(*stmt));
      } else {
        const std::string fts = QuoteIdentifier(column.fts_table);
        auto erase = db.Prepare("DELETE FROM " + fts + " WHERE rowid = ?1");
        auto insert = db.Prepare("INSERT INTO " + fts + "(rowid, body) VALUES(?1, ?2)");
        if (!erase) return FromSql(erase.error(), "cannot update");
        if (!insert) return FromSql(insert.error(), "cannot update");
        reembedder.fts_deletes.push_back(std::move(*erase));
        reembedder.fts_inserts.push_back(std::move(*insert));
      }
    }
    std::string source_list;
    for (const std::string& source : sources) source_list += ", " + QuoteIdentifier(source);

    struct Matched {
      std::int64_t row_key;
      std::vector<std::optional<std::string>> texts;
    };
    std::vector<Matched> matched;
    auto selected =
        ForEachMatch(db, auth, source_list, *condition, "update", [&](const Statement& select) {
          Matched m{select.ColumnInt64(0), {}};
          for (std::size_t i = 0; i < sources.size(); ++i) {
            m.texts.push_back(TextAt(select, static_cast<int>(i + 1)));
          }
          matched.push_back(std::move(m));
        });
    if (!selected) return tl::unexpected(selected.error());
    std::int64_t updated = 0;
    {
      CallerSql caller(auth, SqlAccess::kUpdate, fixed_columns);
      auto update = PrepareCallerSql(db, auth, "UPDATE chunks SET " + values + " WHERE _row = ?1",
                                     1, "invalid update_values");
      if (!update) return tl::unexpected(update.error());
      for (const Matched& m : matched) {
        update->Reset();
        update->BindInt64(1, m.row_key);
        if (auto done = update->Run(); !done) return FromSql(done.error(), "update failed", &auth);
        updated += sqlite3_changes(db.get());
      }
    }
    if (!sources.empty()) {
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
          if (text == m.texts[i]) continue;
          if (auto done = reembedders[i].Apply(m.row_key, text); !done) {
            return FromSql(done.error(), "cannot re-embed");
          }
        }
      }
      reread = Statement();
    }
    reembedders.clear();
    if (auto committed = transaction.Commit(); !committed) {
      db.Execute("ROLLBACK").has_value();
      return FromSql(committed.error(), "cannot commit the update");
    }
    return json{{"updated_count", updated}};
  });
}

TableAnswer TableStore::Delete(const json& request, const CancelCheck& /*cancelled*/) {
  return Guarded([&]() -> Outcome<json> {
    if (!request.is_object()) return BadRequest("the request body must be a JSON object");
    auto condition = Condition(request, "delete_condition");
    if (!condition) return tl::unexpected(condition.error());

    std::lock_guard lock(write_mutex_);
    Database& db = writer_->db;
    AuthorizerState& auth = writer_->auth;
    std::shared_ptr<const Catalog> catalog = CurrentCatalog();
    Transaction transaction(db, true);
    if (transaction.error()) return FromSql(*transaction.error(), "cannot start the delete");
    std::vector<std::int64_t> rows;
    auto selected = ForEachMatch(db, auth, "", *condition, "delete", [&](const Statement& select) {
      rows.push_back(select.ColumnInt64(0));
    });
    if (!selected) return tl::unexpected(selected.error());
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
    if (auto committed = transaction.Commit(); !committed) {
      db.Execute("ROLLBACK").has_value();
      return FromSql(committed.error(), "cannot commit the delete");
    }
    return json{{"deleted_count", rows.size()}};
  });
}

}  // namespace tarnwick::local_gateway
