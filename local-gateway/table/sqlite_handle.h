// Owners of SQLite handles. A Database owns one connection and a Statement one
// prepared statement; both close their handle when destroyed. Neither is
// thread-safe: a connection and its statements are used by one thread at a time.
// A Statement must not outlive the Database that prepared it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace tarnwick::local_gateway {

// A failed SQLite call: the result code and the connection's message.
struct SqlError {
  int code = SQLITE_ERROR;
  std::string message;
};

template <typename T>
using SqlResult = tl::expected<T, SqlError>;

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  sqlite3_stmt* get() const { return stmt_; }

  // Parameters are numbered from 1, as in SQLite.
  void BindText(int index, std::string_view value);
  void BindInt64(int index, std::int64_t value);
  void BindDouble(int index, double value);
  void BindBlob(int index, const void* data, std::size_t size);
  void BindNull(int index);

  // True when a row is ready, false when the statement has finished.
  SqlResult<bool> Step();
  // Runs the statement to its end, ignoring any rows.
  SqlResult<void> Run();
  void Reset();

  int ColumnCount() const { return sqlite3_column_count(stmt_); }
  int ColumnType(int index) const { return sqlite3_column_type(stmt_, index); }
  int ColumnBytes(int index) const { return sqlite3_column_bytes(stmt_, index); }
  std::string ColumnName(int index) const;
  std::int64_t ColumnInt64(int index) const { return sqlite3_column_int64(stmt_, index); }
  double ColumnDouble(int index) const { return sqlite3_column_double(stmt_, index); }
  std::string ColumnText(int index) const;
  std::string_view ColumnBlob(int index) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  // Opens (creating when missing) the file with extension loading disabled and
  // the defensive mode on, so no SQL text can load code or corrupt the schema.
  static SqlResult<Database> Open(const std::filesystem::path& file);

  Database() = default;
  Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { sqlite3_close_v2(db_); }

  sqlite3* get() const { return db_; }

  // Runs trusted SQL of our own, which may hold several statements.
  SqlResult<void> Execute(const std::string& sql);
  // Prepares exactly one statement: text left over after the first statement
  // (other than white space) is refused, so a second statement cannot ride along.
  SqlResult<Statement> Prepare(std::string_view sql);

  SqlError LastError(int code) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The connection's FTS5 extension interface (version 2 or later), through
// which tokenizers and auxiliary functions are registered; null without FTS5.
fts5_api* Fts5Api(sqlite3* db);

}  // namespace tarnwick::local_gateway
