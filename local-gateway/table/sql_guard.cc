/*
 * CheckFragment and CheckColumnName judge a caller's text by scanning its bytes, without a parser,
 * and return nothing or a message. AuthorizeSql works later, while SQLite prepares the finished
 * statement, so it sees the tables, columns and functions really used, however the text spelled
 * them. It answers with a SQLite code and leaves its message in the AuthorizerState, whose access
 * and table must be set before the prepare and whose denial must be cleared between statements.
 * Both stages compare names through AsciiLower.
 */
#include "sql_guard.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>

namespace tarnwick::local_gateway {
namespace {

// Bytes from 0x80 up count as part of a word, so a UTF-8 name stays in one piece. The cast matters
// where plain char is signed, since such bytes would be negative there.
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Clauses that cannot appear at the top level of each place without ending it.
std::optional<std::string> ForeignClause(std::string_view word, FragmentPlace place) {
  // The word arrives whole, so FROM matches while from_date does not.
  const std::string lower = AsciiLower(word);
  if (place == FragmentPlace::kSetList) {
    static constexpr std::array<std::string_view, 5> kWords = {"where", "from", "returning",
                                                               "order", "limit"};
    if (std::find(kWords.begin(), kWords.end(), lower) != kWords.end()) {
      return lower == "where" ? std::string("a SET list cannot carry its own WHERE")
                              : "a SET list cannot carry " + std::string(word);
    }
  } else if (place == FragmentPlace::kColumnList) {
    static constexpr std::array<std::string_view, 10> kWords = {
        "from",  "where", "union", "intersect", "except",
        "order", "group", "limit", "having",    "window"};
    if (std::find(kWords.begin(), kWords.end(), lower) != kWords.end()) {
      return "a column list cannot carry " + std::string(word);
    }
  }
  // A condition has no list of its own, so every word passes in that place.
  return std::nullopt;
}

}  // namespace

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::optional<std::string> CheckFragment(std::string_view text, FragmentPlace place) {
  int depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\0') return "the SQL text holds a NUL character";
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::size_t j = i + 1;
      while (true) {
        if (j >= text.size()) return "the SQL text has an unterminated quote";
        if (text[j] == '\0') return "the SQL text holds a NUL character";
        if (text[j] == close) {
          // A doubled quote is the quote itself, not the end (not so for ']').
          if (close != ']' && j + 1 < text.size() && text[j + 1] == close) {
            // In 'it''s' the quote at offset 3 has another behind it, so j jumps to the s at 5 and
            // the string ends at offset 6.
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      i = j + 1;
      continue;
    }
    // Quoted text was skipped above, so dashes or a semicolon inside a string never reach these
    // tests.
    if ((c == '-' && i + 1 < text.size() && text[i + 1] == '-') ||
        (c == '/' && i + 1 < text.size() && text[i + 1] == '*')) {
      return "comments are not allowed in the SQL text";
    }
    if (c == ';') return "only one SQL statement is allowed (';' found)";
    // Parameters would shift the statement's own and stay unbound.
    if (c == '?' || c == ':' || c == '@' || (c == '$' && (i == 0 || !IsWordByte(text[i - 1])))) {
      return "parameters (?, :name) are not allowed in the SQL text";
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // Checked at each closing bracket, not just at the end: "a) OR (b" adds up to zero, yet its
      // first bracket would close one of the surrounding statement.
      if (--depth < 0) return "the SQL text has unbalanced brackets";
    } else if (IsWordByte(c)) {
      std::size_t j = i;
      while (j < text.size() && IsWordByte(text[j])) ++j;
      // Inside brackets a subquery may have its own FROM or WHERE; only words at depth 0 would act
      // on the surrounding statement.
      if (depth == 0) {
        if (auto foreign = ForeignClause(text.substr(i, j - i), place)) return foreign;
      }
      i = j;
      continue;
    }
    ++i;
  }
  if (depth != 0) return "the SQL text has unbalanced brackets";
  return std::nullopt;
}

std::optional<std::string> CheckColumnName(std::string_view name) {
  if (name.empty()) return "a column name must not be empty";
  if (name.size() > 128) return "a column name must not be longer than 128 bytes";
  // Taken as unsigned so that the bytes of a UTF-8 name are not negative and mistaken for control
  // characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "a column name must not hold control characters";
  }
  const std::string lower = AsciiLower(name);
  // The underscore rule also covers _rowid_, the remaining alias of the row key. front() relies on
  // the empty name having been refused above.
  if (lower.front() == '_' || lower == "rowid" || lower == "oid") {
    return "the column name '" + std::string(name) + "' is reserved";
  }
  return std::nullopt;
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// SQLite calls this while compiling a statement, and SQLITE_DENY makes the prepare fail. What the
// arguments mean depends on the action: table and column for a read or an update, the function's
// name in arg2 for a function.
int AuthorizeSql(void* user, int action, const char* arg1, const char* arg2, const char*,
                 const char*) {
  auto& state = *static_cast<AuthorizerState*>(user);
  if (state.access == SqlAccess::kTrusted) return SQLITE_OK;
  const auto deny = [&state](std::string why) {
    // The first refusal of a statement names what the caller wrote; later ones
    // are SQLite's own follow-up steps.
    if (state.denial.empty()) state.denial = std::move(why);
    return SQLITE_DENY;
  };
  switch (action) {
    // Allowing these opens no table by itself, because column reads are asked about separately as
    // SQLITE_READ.
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ: {
      const std::string table = AsciiLower(arg1 == nullptr ? "" : arg1);
      // The name is lowered before the comparison, so state.table must be set in lower case. The
      // column in arg2 is not looked at: every column of that table may be read.
      if (table.empty() || table == state.table) {
        return SQLITE_OK;
      }
      return deny("reading the table '" + std::string(arg1) + "' is not allowed");
    }
    case SQLITE_FUNCTION: {
      const std::string name = AsciiLower(arg2 == nullptr ? "" : arg2);
      // This is a list of refusals: a function not named here passes, including one the program
      // registers itself.
      if (name == "load_extension" || name == "fts5" || name == "fts3_tokenizer" ||
          name == "readfile" || name == "writefile" || name == "edit") {
        return deny("the function " + name + "() is not allowed");
      }
      return SQLITE_OK;
    }
    case SQLITE_UPDATE: {
      const std::string table = AsciiLower(arg1 == nullptr ? "" : arg1);
      const std::string column = AsciiLower(arg2 == nullptr ? "" : arg2);
      // SQLite's own writes to its schema while it builds a table-valued
      // function or virtual table: the caller was reading something.
      if (state.access != SqlAccess::kUpdate &&
          (table == "sqlite_master" || table == "sqlite_temp_master")) {
        return deny("reading that table is not allowed");
      }
      // From here the checks narrow from access to table to column, so the message gives the
      // broadest reason that applies.
      if (state.access != SqlAccess::kUpdate) return deny("writing is not allowed here");
      if (table != state.table) return deny("only the rows table can be updated");
      // Every alias of the row key (rowid, oid, _rowid_, whatever their case)
      // reaches the authorizer as ROWID; moving a row would leave its
      // full-text entries pointing at another row.
      if (column == "rowid") return deny("the row key cannot be set");
      if (std::find(state.fixed_columns.begin(), state.fixed_columns.end(), column) !=
          state.fixed_columns.end()) {
        return deny("the column '" + std::string(arg2) + "' cannot be set");
      }
      return SQLITE_OK;
    }
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return deny("ATTACH and DETACH are not allowed");
    case SQLITE_PRAGMA:
      return deny("PRAGMA is not allowed");
    // Refused under kUpdate too, which permits changing existing rows but neither adding nor
    // removing them.
    case SQLITE_INSERT:
    case SQLITE_DELETE:
      return deny("writing is not allowed here");
    // Actions not listed above, such as creating a table or opening a savepoint, are refused, and
    // so is any action code a later SQLite adds.
    default:
      return deny("this SQL operation is not allowed");
  }
}

}  // namespace tarnwick::local_gateway
