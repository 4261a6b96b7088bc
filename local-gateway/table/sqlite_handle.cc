/*
 * Wraps SQLite's C API in move-only owners. Open configures a connection and Prepare compiles one
 * statement on it; the caller then binds parameters, calls Step until it gives false, and reads
 * columns between steps. Reset readies the same statement for another round, while Execute runs
 * whole SQL text without this path.
 */
#include "sqlite_handle.h"

#include <utility>

namespace tarnwick::local_gateway {

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this check a self-move would finalize the handle and then keep the dangling pointer.
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::BindText(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before Step.
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Statement::BindInt64(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
}

void Statement::BindDouble(int index, double value) { sqlite3_bind_double(stmt_, index, value); }

void Statement::BindBlob(int index, const void* data, std::size_t size) {
  sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
}

void Statement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

SqlResult<bool> Statement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3* db = sqlite3_db_handle(stmt_);
  return tl::unexpected(SqlError{rc, sqlite3_errmsg(db)});
}

SqlResult<void> Statement::Run() {
  while (true) {
    auto row = Step();
    if (!row) return tl::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bound values; clearing them makes a parameter that is not bound again
  // NULL.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::ColumnName(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name == nullptr ? std::string() : std::string(name);
}

std::string Statement::ColumnText(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (text == nullptr) return {};
  // The length is asked for after sqlite3_column_text, which may convert the value to UTF-8 and
  // change its size.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

// The view points into SQLite's memory and ends with the next Step or Reset; NULL and a
// zero-length blob both give an empty view.
std::string_view Statement::ColumnBlob(int index) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  if (data == nullptr) return {};
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqlResult<Database> Database::Open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when opening fails; owned before the check, it is closed on
  // that path too.
  Database db(raw);
  if (rc != SQLITE_OK) {
    return tl::unexpected(SqlError{rc, raw == nullptr ? sqlite3_errstr(rc) : sqlite3_errmsg(raw)});
  }
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  // No other database file can ever be attached to this connection.
  sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_busy_timeout(raw, 10000);
  // Later errors carry extended codes, so the primary code is the low byte: a unique violation is
  // 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

SqlResult<void> Database::Execute(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqlError error{rc, message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return tl::unexpected(std::move(error));
  }
  return {};
}

SqlResult<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return tl::unexpected(LastError(rc));
  if (raw == nullptr) return tl::unexpected(SqlError{SQLITE_ERROR, "empty SQL statement"});
  const char* end = sql.data() + sql.size();
  // For "SELECT 1; SELECT 2" the tail is " SELECT 2": the space passes and the 'S' is refused. A
  // trailing comment is refused as well.
  for (const char* p = tail; p != nullptr && p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v') {
      return tl::unexpected(SqlError{SQLITE_ERROR, "only one SQL statement is allowed"});
    }
  }
  return stmt;
}

SqlError Database::LastError(int code) const { return SqlError{code, sqlite3_errmsg(db_)}; }

fts5_api* Fts5Api(sqlite3* db) {
  fts5_api* fts = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  // Running the query makes fts5() store its interface pointer in fts, provided the type string
  // matches exactly. No destructor is passed because fts is a local that outlives the statement.
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&fts), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return fts != nullptr && fts->iVersion >= 2 ? fts : nullptr;
}

}  // namespace tarnwick::local_gateway
