/*
 * The text checks are called directly on strings, while the authorizer is attached to a real
 * database and triggered by preparing statements. Those statements bypass CheckFragment, so their
 * refusals show what the authorizer stops by itself. One AuthorizerState serves all its cases and
 * is reset before each.
 */
#include "sql_guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sqlite_handle.h"

namespace tarnwick::local_gateway {
namespace {

TEST(SqlGuardTest, FragmentsThatStayInTheirPlacePass) {
  // Each text holds something refused in the open but allowed within quotes or brackets: comment
  // marks and semicolons, the '$' of a JSON path, or a WHERE in a subquery.
  const struct {
    const char* text;
    FragmentPlace place;
  } cases[] = {
      {"id = 'a;b -- c /* d' AND (x > 1 OR y IN (1, 2))", FragmentPlace::kCondition},
      {"\"odd;name\" = 'it''s'", FragmentPlace::kCondition},
      {"id, text, json_extract(metadata, '$.page') AS page", FragmentPlace::kColumnList},
      {"text = 'where from', n = (SELECT 1 WHERE 1)", FragmentPlace::kSetList},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckFragment(c.text, c.place), std::nullopt) << c.text;
}

TEST(SqlGuardTest, QuotedIdentifiersCannotBreakOut) {
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_NE(CheckColumnName(""), std::nullopt);
  EXPECT_NE(CheckColumnName("_row"), std::nullopt);
  // Upper case shows that the reserved names are compared without regard to case.
  EXPECT_NE(CheckColumnName("ROWID"), std::nullopt);
  EXPECT_NE(CheckColumnName("a\nb"), std::nullopt);
  // Spaces and double quotes are accepted, since QuoteIdentifier can carry them.
  EXPECT_EQ(CheckColumnName("doc name \"x\""), std::nullopt);
}

// What the authorizer lets the caller's statements do, whatever the text checks missed.
TEST(SqlGuardTest, AuthorizerRefusesWhatReachesBeyondTheRows) {
  // The file name is fixed, so a file left by an aborted run is removed first; otherwise CREATE
  // TABLE would fail.
  const auto file = std::filesystem::temp_directory_path() / "tarnwick-guard-test.db";
  std::filesystem::remove(file);
  auto db = Database::Open(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      db->Execute("CREATE TABLE chunks(_row INTEGER PRIMARY KEY, text TEXT, v BLOB);"
                  "CREATE TABLE other(x)"));
  AuthorizerState state;
  state.table = "chunks";
  state.fixed_columns = {"_row", "v"};
  // SQLite keeps the pointer, so changing state in the loop takes effect without registering
  // again.
  sqlite3_set_authorizer(db->get(), AuthorizeSql, &state);
  // DROP TABLE is reported as writing because SQLite asks about a delete on its schema table
  // before it asks about the drop.
  const struct {
    SqlAccess access;
    const char* sql;
    const char* denial;  // nullptr: allowed
  } cases[] = {
      {SqlAccess::kRead, "SELECT text FROM chunks WHERE text LIKE '%a%'", nullptr},
      {SqlAccess::kRead, "SELECT json_extract(text, '$.a') FROM chunks", nullptr},
      {SqlAccess::kRead, "ATTACH 'x.db' AS x", "ATTACH and DETACH are not allowed"},
      {SqlAccess::kRead, "PRAGMA journal_mode", "PRAGMA is not allowed"},
      {SqlAccess::kRead, "UPDATE chunks SET text = 'x'", "writing is not allowed here"},
      {SqlAccess::kRead, "DELETE FROM chunks", "writing is not allowed here"},
      {SqlAccess::kRead, "INSERT INTO chunks(text) VALUES('x')", "writing is not allowed here"},
      {SqlAccess::kRead, "DROP TABLE other", "writing is not allowed here"},
      {SqlAccess::kRead, "SAVEPOINT s", "this SQL operation is not allowed"},
      {SqlAccess::kRead, "SELECT x FROM other", "reading the table 'other' is not allowed"},
      {SqlAccess::kRead, "SELECT load_extension('x')",
       "the function load_extension() is not allowed"},
      {SqlAccess::kUpdate, "UPDATE chunks SET text = upper(text)", nullptr},
      {SqlAccess::kUpdate, "UPDATE chunks SET v = NULL", "the column 'v' cannot be set"},
      {SqlAccess::kUpdate, "UPDATE other SET x = 1", "only the rows table can be updated"},
      {SqlAccess::kTrusted, "UPDATE other SET x = 1", nullptr},
  };
  for (const auto& c : cases) {
    state.access = c.access;
    state.denial.clear();
    auto stmt = db->Prepare(c.sql);
    if (c.denial == nullptr) {
      EXPECT_TRUE(stmt) << c.sql << ": " << stmt.error().message;
    } else {
      EXPECT_FALSE(stmt) << c.sql;
      // A failed prepare could also be a syntax error; the matching text shows that the authorizer
      // caused it.
      EXPECT_EQ(state.denial, c.denial) << c.sql;
    }
  }
  state.access = SqlAccess::kTrusted;
  // state was declared after db and would be destroyed before it, so the connection holding its
  // pointer is replaced here while state still exists.
  db = Database();
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tarnwick::local_gateway
