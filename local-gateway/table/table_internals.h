// Pieces shared by the table store's sources (table_store.cc, table_reads.cc,
// table_writes.cc): the kinds of columns, the failure type every operation
// answers with, the catalog, pooled connections, transactions and the guards
// that mark the caller's SQL. Private to the table store: nothing outside
// local-gateway/table includes it.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "analyzer_tokenizer.h"
#include "bm25_function.h"
#include "dense_vector_index.h"
#include "embedder.h"
#include "request_guard.h"
#include "sparse_posting_index.h"
#include "sql_guard.h"
#include "sqlite_handle.h"
#include "table_store.h"
#include "text_analysis.h"
#include "text_embedding.h"

namespace tarnwick::local_gateway {
namespace table_internal {

// The one table of rows. "_row" is its key; names starting with '_' are ours.
constexpr char kTable[] = "chunks";
constexpr char kRowKey[] = "_row";
constexpr char kDefaultProjection[] = "*";

// kPending: a column made before any value came (the ones the tools ask for
// by default); it reads values as stored, and its first value decides its kind.
enum class Kind { kText, kInteger, kReal, kBoolean, kJson, kDense, kSparse, kPending };

constexpr std::pair<Kind, std::string_view> kKindNames[] = {{Kind::kText, "text"},
                                                            {Kind::kInteger, "integer"},
                                                            {Kind::kReal, "real"},
                                                            {Kind::kBoolean, "boolean"},
                                                            {Kind::kJson, "json"},
                                                            {Kind::kDense, "dense_vector"},
                                                            {Kind::kSparse, "sparse_vector"},
                                                            {Kind::kPending, "pending"}};

// Columns that exist from the first open, so the default projection of the
// tools ("id, text, metadata") works on a table with no such values yet.
constexpr std::string_view kPresetColumns[] = {"id", "text", "metadata"};

inline std::string_view KindName(Kind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "text";
}

inline Kind KindFromName(std::string_view name) {
  for (const auto& [k, n] : kKindNames) {
    if (n == name) return k;
  }
  return Kind::kText;
}

inline std::string_view DeclaredType(Kind kind) {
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

inline std::optional<Kind> KindOfValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return Kind::kText;
    case Json::value_t::boolean:
      return Kind::kBoolean;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Kind::kInteger;
    case Json::value_t::number_float:
      return Kind::kReal;
    case Json::value_t::object:
    case Json::value_t::array:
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

inline tl::unexpected<Failure> BadRequest(std::string message) {
  return tl::unexpected(Failure{400, std::move(message)});
}

inline tl::unexpected<Failure> Internal(std::string message) {
  return tl::unexpected(Failure{500, std::move(message)});
}

// Errors of SQL that the caller wrote are the caller's; busy, I/O and the like are ours.
inline tl::unexpected<Failure> FromSql(const SqlError& error, std::string_view what,
                                       const AuthorizerState* auth = nullptr) {
  const int primary = error.code & 0xff;
  if (primary == SQLITE_INTERRUPT && RequestGuard::LastStop() != StopReason::kNone) {
    const StopReason reason = RequestGuard::LastStop();
    return tl::unexpected(Failure{RequestGuard::StatusFor(reason),
                                  std::string(what) + ": " + RequestGuard::MessageFor(reason)});
  }
  std::string message = error.message;
  // SQLite words some refusals as plain errors: the authorizer's reason is clearer.
  if (auth != nullptr && !auth->denial.empty()) message = auth->denial;
  // A table-valued function or virtual table is refused while SQLite builds
  // it, before the read that would name it; SQLite's own text names it.
  constexpr std::string_view kVtabFailed = "vtable constructor failed: ";
  if (const auto at = error.message.find(kVtabFailed); at != std::string::npos) {
    message =
        "reading the table '" + error.message.substr(at + kVtabFailed.size()) + "' is not allowed";
  }
  if (primary == SQLITE_TOOBIG) message = "a value or row is larger than the length limit";
  const bool callers = primary == SQLITE_ERROR || primary == SQLITE_AUTH ||
                       primary == SQLITE_MISMATCH || primary == SQLITE_RANGE ||
                       primary == SQLITE_TOOBIG || primary == SQLITE_CONSTRAINT;
  return tl::unexpected(Failure{callers ? 400 : 500, std::string(what) + ": " + message});
}

inline TableAnswer Success(Json data) {
  return TableAnswer{200, Json{{"success", true}, {"data", std::move(data)}}};
}

inline TableAnswer ToAnswer(Outcome<Json> outcome) {
  if (outcome) return Success(std::move(*outcome));
  return TableAnswer{outcome.error().status,
                     Json{{"success", false}, {"error", outcome.error().message}}};
}

// Runs one operation, turning any exception into a 500 so that none escapes.
template <typename Fn>
inline TableAnswer Guarded(Fn&& fn) {
  try {
    return ToAnswer(fn());
  } catch (const std::exception& e) {
    return ToAnswer(Internal(std::string("internal error: ") + e.what()));
  } catch (...) {
    return ToAnswer(Internal("internal error"));
  }
}

inline std::string Capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  return text;
}

inline bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// An optional string member: absent and null give nothing, another type is refused.
inline Outcome<std::optional<std::string>> OptionalString(const Json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return BadRequest(std::string(key) + " must be a string");
  return std::optional<std::string>(it->get<std::string>());
}

// The SQL condition of a request, checked; nothing when absent or blank.
inline Outcome<std::optional<std::string>> Condition(const Json& request, const char* key) {
  auto text = OptionalString(request, key);
  if (!text) return tl::unexpected(text.error());
  if (!*text || IsBlank(**text)) return std::optional<std::string>();
  if (auto wrong = CheckFragment(**text, FragmentPlace::kCondition)) {
    return BadRequest(std::string("invalid ") + key + ": " + *wrong);
  }
  return text;
}

inline Outcome<std::string> Projection(const Json& request) {
  auto text = OptionalString(request, "projection");
  if (!text) return tl::unexpected(text.error());
  if (!*text || IsBlank(**text)) return std::string(kDefaultProjection);
  if (auto wrong = CheckFragment(**text, FragmentPlace::kColumnList)) {
    return BadRequest("invalid projection: " + *wrong);
  }
  return **text;
}

inline std::string WhereClause(const std::optional<std::string>& condition) {
  return condition ? " WHERE (" + *condition + ")" : std::string();
}

// A dense vector as stored: its scale (a float) then one signed byte per
// value, as the in-memory index keeps it (dense_vector_index.h).
inline std::string VectorBytes(const std::vector<float>& vector) {
  const QuantizedVector quantized = Quantize(vector.data(), static_cast<int>(vector.size()));
  std::string bytes(sizeof(float) + quantized.codes.size(), '\0');
  std::memcpy(bytes.data(), &quantized.scale, sizeof(float));
  std::memcpy(bytes.data() + sizeof(float), quantized.codes.data(), quantized.codes.size());
  return bytes;
}

// The DDL of a sparse target's full-text index: the shared text analysis.
inline std::string CreateFtsTable(const std::string& table) {
  return "CREATE VIRTUAL TABLE " + QuoteIdentifier(table) + " USING fts5(body, tokenize = '" +
         kAnalyzerTokenizerName + "')";
}

// A connection's own view of the document frequencies of a full-text index.
inline std::string VocabularyTable(const std::string& fts_table) { return "_vocab" + fts_table; }

// A stored value of `dims` values in the form the index keeps: the form above
// as it is, or the plain floats that earlier versions stored, quantized.
// Nothing when it is neither.
inline std::optional<QuantizedVector> QuantizedFromBytes(std::string_view bytes, int dims) {
  const auto size = static_cast<std::size_t>(dims);
  if (bytes.size() == size * sizeof(float)) {
    std::vector<float> vector(size);
    std::memcpy(vector.data(), bytes.data(), bytes.size());
    return Quantize(vector.data(), dims);
  }
  if (bytes.size() != sizeof(float) + size) return std::nullopt;
  QuantizedVector quantized;
  std::memcpy(&quantized.scale, bytes.data(), sizeof(float));
  quantized.codes.resize(size);
  std::memcpy(quantized.codes.data(), bytes.data() + sizeof(float), size);
  return quantized;
}

// The vector of `dims` values a stored value holds (plain floats are given
// back exactly). Nothing when it is neither form.
inline std::optional<std::vector<float>> VectorFromBytes(std::string_view bytes, int dims) {
  const auto size = static_cast<std::size_t>(dims);
  if (bytes.size() == size * sizeof(float)) {
    std::vector<float> vector(size);
    std::memcpy(vector.data(), bytes.data(), bytes.size());
    return vector;
  }
  auto quantized = QuantizedFromBytes(bytes, dims);
  if (!quantized) return std::nullopt;
  return Dequantize(*quantized);
}

// Asks both what stops a request's statements: the client gone, the store stopping.
inline StopCheck StopOf(const std::atomic<bool>& stopped, const CancelCheck& cancelled) {
  return [&stopped, &cancelled] { return stopped.load() || (cancelled && cancelled()); };
}

inline tl::unexpected<Failure> FromEmbedding(const EmbeddingFailure& failure) {
  return tl::unexpected(Failure{failure.status, failure.message});
}

// What to do when the table's vectors and the embedder's do not match.
inline std::string ReembedAdvice() {
  return "start the gateway with the model the table was made with, or start it once with "
         "--reembed to compute every dense vector again with the current one (rows and "
         "full-text indexes are kept)";
}

inline Failure DimensionMismatch(const Embedder& embedder, std::size_t got, int table_dims) {
  return Failure{502, Capitalised(embedder.Describe()) + " gave vectors of " + std::to_string(got) +
                          " dimensions, but the table's dense vectors from " + "it have " +
                          std::to_string(table_dims) + "; " + ReembedAdvice()};
}

// The vector of a dense query, checked against the length of the vectors it
// is compared with (when there are any).
inline Outcome<std::vector<float>> EmbedSearchQuery(const Embedder& embedder,
                                                    const std::string& text,
                                                    const TermWeight& weight, const StopCheck& stop,
                                                    const DenseVectorSnapshot& vectors) {
  auto vector = embedder.EmbedQuery(text, weight, stop);
  if (!vector) return FromEmbedding(vector.error());
  if (vectors.size() > 0 && static_cast<int>(vector->size()) != vectors.dims()) {
    return tl::unexpected(DimensionMismatch(embedder, vector->size(), vectors.dims()));
  }
  return std::move(*vector);
}

// A value of the _settings table, as text; nothing when absent.
inline SqlResult<std::optional<std::string>> ReadSetting(Database& db, const std::string& name) {
  auto read = db.Prepare("SELECT value FROM _settings WHERE name = ?1");
  if (!read) return tl::unexpected(read.error());
  read->BindText(1, name);
  auto found = read->Step();
  if (!found) return tl::unexpected(found.error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(read->ColumnText(0));
}

inline SqlResult<void> WriteSetting(Database& db, const std::string& name,
                                    const std::string& value) {
  auto write = db.Prepare(
      "INSERT INTO _settings(name, value) VALUES(?1, ?2)"
      " ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  if (!write) return tl::unexpected(write.error());
  write->BindText(1, name);
  write->BindText(2, value);
  return write->Run();
}

inline std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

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
Json RowObject(const Statement& stmt, const Catalog& catalog) {
  Json row = Json::object();
  for (int i = 0; i < stmt.ColumnCount(); ++i) {
    const std::string name = stmt.ColumnName(i);
    if (name == kRowKey) continue;
    const auto* column = catalog.Find(name);
    // Columns the catalog does not know (expressions, aliases) read as stored.
    const Kind kind = column != nullptr ? column->kind : Kind::kText;
    Json value;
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
          Json parsed = Json::parse(text, nullptr, false);
          value = parsed.is_discarded() ? Json(std::move(text)) : std::move(parsed);
        } else {
          value = std::move(text);
        }
        break;
      }
      case SQLITE_BLOB: {
        const std::string_view blob = stmt.ColumnBlob(i);
        if (auto vector = kind == Kind::kDense && blob.size() > sizeof(float)
                              ? VectorFromBytes(blob, static_cast<int>(blob.size() - sizeof(float)))
                              : std::nullopt) {
          value = *vector;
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

// Prepares a statement that holds the caller's text under the authorizer's
// current access. The caller's text may not bring parameters of its own: they
// would shift ours and stay unbound.
inline Outcome<Statement> PrepareCallerSql(Database& db, AuthorizerState& auth,
                                           const std::string& sql, int own_parameters,
                                           std::string_view what) {
  auth.denial.clear();
  auto stmt = db.Prepare(sql);
  if (!stmt) return FromSql(stmt.error(), what, &auth);
  if (sqlite3_bind_parameter_count(stmt->get()) != own_parameters) {
    return BadRequest(std::string(what) +
                      ": parameters (?, :name) are not allowed in the SQL text");
  }
  return std::move(*stmt);
}

// What one result row adds to an answer, about: blobs are sent as hex.
inline std::int64_t RowBytes(const Statement& stmt) {
  std::int64_t bytes = 0;
  for (int i = 0; i < stmt.ColumnCount(); ++i) {
    const std::int64_t size = sqlite3_column_bytes(stmt.get(), i);
    bytes += stmt.ColumnType(i) == SQLITE_BLOB ? 2 * size : size;
  }
  return bytes;
}

// Adds a row to an answer's running size; a refusal once it passes the limit.
inline Outcome<void> CountAnswer(std::int64_t& total, const Statement& stmt, std::int64_t limit) {
  total += RowBytes(stmt);
  if (total > limit) {
    return tl::unexpected(Failure{413, "the answer would be larger than the limit of " +
                                           std::to_string(limit) +
                                           " bytes; ask for fewer rows or fewer columns"});
  }
  return {};
}

}  // namespace table_internal

// The columns of the rows table as this program knows them.
struct TableStore::Catalog {
  struct Column {
    std::string name;
    table_internal::Kind kind = table_internal::Kind::kText;
    std::string source;     // embedding targets: the column whose text they index
    std::string fts_table;  // sparse targets: the FTS5 table holding the index
  };
  std::vector<Column> columns;
  // Columns are only ever added, at increasing positions: the highest
  // position tells which catalog a snapshot of the database holds.
  std::int64_t last_position = 0;

  const Column* Find(std::string_view name) const {
    const std::string lower = AsciiLower(name);
    for (const Column& column : columns) {
      if (AsciiLower(column.name) == lower) return &column;
    }
    return nullptr;
  }
  bool HasTargets() const {
    return std::any_of(columns.begin(), columns.end(), [](const Column& c) {
      return c.kind == table_internal::Kind::kDense || c.kind == table_internal::Kind::kSparse;
    });
  }
};

struct TableStore::Connection {
  Database db;
  AuthorizerState auth;
  // Full-text indexes whose fts5vocab view this connection has made.
  std::set<std::string> vocabularies;

  static SqlResult<std::unique_ptr<Connection>> Open(const std::filesystem::path& file,
                                                     const TableLimits& limits) {
    auto db = Database::Open(file);
    if (!db) return tl::unexpected(db.error());
    auto connection = std::make_unique<Connection>();
    connection->db = std::move(*db);
    connection->auth.table = table_internal::kTable;
    // Dense search reads the vectors in memory, not the table, so each
    // connection's cache only needs the full-text index's hot pages; the file
    // stays mapped so that those pages are shared between connections.
    if (auto tuned = connection->db.Execute("PRAGMA cache_size=-8192; PRAGMA mmap_size=1073741824");
        !tuned) {
      return tl::unexpected(tuned.error());
    }
    sqlite3_set_authorizer(connection->db.get(), AuthorizeSql, &connection->auth);
    // One value (and one row) may not grow past this, whatever the SQL asks
    // for: zeroblob(1e9) in a projection would otherwise cost gigabytes.
    sqlite3_limit(connection->db.get(), SQLITE_LIMIT_LENGTH,
                  static_cast<int>(std::min<std::int64_t>(limits.max_value_bytes, 1000000000)));
    RequestGuard::Install(connection->db.get());
    if (std::string error = RegisterBm25Function(connection->db.get()); !error.empty()) {
      return tl::unexpected(SqlError{SQLITE_ERROR, error});
    }
    if (std::string error = RegisterAnalyzerTokenizer(connection->db.get()); !error.empty()) {
      return tl::unexpected(SqlError{SQLITE_ERROR, error});
    }
    return connection;
  }
};

namespace table_internal {

// Reads the catalog as the connection's current transaction (if any) sees it.
inline Outcome<std::shared_ptr<TableStore::Catalog>> ReadCatalog(Database& db) {
  auto stmt = db.Prepare(
      "SELECT position, name, kind, coalesce(source, ''), coalesce(fts_table, '') FROM _columns"
      " ORDER BY position");
  if (!stmt) return Internal("cannot read the columns: " + stmt.error().message);
  auto catalog = std::make_shared<TableStore::Catalog>();
  while (true) {
    auto row = stmt->Step();
    if (!row) return FromSql(row.error(), "cannot read the columns");
    if (!*row) break;
    catalog->last_position = stmt->ColumnInt64(0);
    catalog->columns.push_back(
        TableStore::Catalog::Column{stmt->ColumnText(1), KindFromName(stmt->ColumnText(2)),
                                    stmt->ColumnText(3), stmt->ColumnText(4)});
  }
  return catalog;
}

// Adds a column of `kind` (or settles a pending one on it) inside the
// writer's transaction. Sparse targets get an FTS5 table, whose name is given
// back; other kinds give an empty name.
inline Outcome<std::string> AddColumn(Database& db, const std::string& name, Kind kind,
                                      const std::string& target_source, bool pending_exists) {
  std::string fts_table;
  std::int64_t number = 0;
  if (pending_exists) {
    auto position = db.Prepare("SELECT position FROM _columns WHERE name = ?1");
    if (!position) return FromSql(position.error(), "cannot add a column");
    position->BindText(1, name);
    auto row = position->Step();
    if (!row || !*row) return Internal("cannot add a column: the pending column is gone");
    number = position->ColumnInt64(0);
  } else {
    auto position = db.Prepare("SELECT coalesce(max(position), 0) + 1 FROM _columns");
    if (!position) return FromSql(position.error(), "cannot add a column");
    if (auto row = position->Step(); !row) return FromSql(row.error(), "cannot add a column");
    number = position->ColumnInt64(0);
  }
  std::string ddl;
  if (kind == Kind::kSparse) {
    fts_table = "_fts_" + std::to_string(number);
    ddl = CreateFtsTable(fts_table);
  } else if (!pending_exists) {
    // A pending column has no declared type, so it keeps values as given
    // whatever kind its first value settles.
    ddl = "ALTER TABLE chunks ADD COLUMN " + QuoteIdentifier(name) +
          (kind == Kind::kPending ? std::string() : " " + std::string(DeclaredType(kind)));
    // Adjacent chunks are fetched by id: keep that lookup indexed.
    if (AsciiLower(name) == "id") ddl += "; CREATE INDEX IF NOT EXISTS _chunks_id ON chunks(id)";
  }
  if (!ddl.empty()) {
    if (auto done = db.Execute(ddl); !done) return FromSql(done.error(), "cannot add a column");
  }
  auto record = db.Prepare(
      "INSERT OR REPLACE INTO _columns(position, name, kind, source, fts_table)"
      " VALUES(?, ?, ?, ?, ?)");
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
  return fts_table;
}

}  // namespace table_internal

// The opening and the end shared by every write: the write lock, the writer
// connection, its catalog and one transaction, rolled back unless committed.
class TableStore::WriteSession {
 public:
  // `verb` names the write in its errors ("insert", "update", "delete").
  WriteSession(TableStore& store, std::string verb)
      : lock_(store.write_mutex_),
        db(store.writer_->db),
        auth(store.writer_->auth),
        catalog(store.CurrentCatalog()),
        verb_(std::move(verb)),
        transaction_(db, true) {}
  WriteSession(const WriteSession&) = delete;
  WriteSession& operator=(const WriteSession&) = delete;

  // The refusal when the transaction could not begin.
  table_internal::Outcome<void> Begun() const {
    if (transaction_.error()) {
      return table_internal::FromSql(*transaction_.error(), "cannot start the " + verb_);
    }
    return {};
  }
  table_internal::Outcome<void> Commit() {
    if (auto committed = transaction_.Commit(); !committed) {
      db.Execute("ROLLBACK").has_value();
      return table_internal::FromSql(committed.error(), "cannot commit the " + verb_);
    }
    return {};
  }

 private:
  std::lock_guard<std::mutex> lock_;

 public:
  Database& db;
  AuthorizerState& auth;
  std::shared_ptr<const Catalog> catalog;

 private:
  const std::string verb_;
  table_internal::Transaction transaction_;
};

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
      auto opened = Connection::Open(store_.db_file_, store_.limits_);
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

}  // namespace tarnwick::local_gateway
