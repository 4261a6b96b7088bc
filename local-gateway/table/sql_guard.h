// Guards for the SQL texts that callers send (conditions, column lists, SET
// lists). The texts are placed inside statements that this program writes; the
// checks here keep each text inside its place, and the authorizer refuses what
// a text could still reach from there (other tables, PRAGMA, ATTACH, writes in a
// read, functions that load code). Free functions; the authorizer's state
// belongs to one connection and is used by that connection's thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::local_gateway {

enum class FragmentPlace { kCondition, kColumnList, kSetList };

// Nothing when the text can stand in its place; otherwise what is wrong with it.
// Refused: a second statement (';'), comments, unbalanced brackets, unterminated
// quotes, NUL characters, and clauses that belong outside the place (a SET list
// with its own WHERE, a column list with FROM).
std::optional<std::string> CheckFragment(std::string_view text, FragmentPlace place);

// Nothing when the name can be a column name of the table; otherwise why not.
std::optional<std::string> CheckColumnName(std::string_view name);

// The name as an SQL identifier: in double quotes, inner double quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// What a statement prepared under the authorizer may do.
enum class SqlAccess {
  kTrusted,  // statements of this program: everything
  kRead,     // the caller's text in a read: reading the rows table only
  kUpdate,   // the caller's SET list: reading, and updating the writable columns
};

struct AuthorizerState {
  SqlAccess access = SqlAccess::kTrusted;
  std::string table;                       // the one table callers may read
  std::vector<std::string> fixed_columns;  // lower-case; never set by an update
  std::string denial;                      // why the last refusal happened
};

// The callback for sqlite3_set_authorizer; user data is an AuthorizerState.
int AuthorizeSql(void* state, int action, const char* arg1, const char* arg2, const char* db_name,
                 const char* trigger);

// ASCII lower case, for comparing SQL names (SQLite compares them that way).
std::string AsciiLower(std::string_view text);

}  // namespace tarnwick::local_gateway
