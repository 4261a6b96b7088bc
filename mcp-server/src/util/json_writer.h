// Fast JSON writers for large values. Each writes exactly the bytes that the
// library's own dump writes with error_handler_t::replace (compact: dump(-1),
// pretty: dump(2)): keys in the value's own order, the library's number
// format, its escapes (\b \f \n \r \t, \" and \\, other control characters as
// \u00xx in lower-case hex; '/', DEL, U+2028 and all other non-ASCII text
// unescaped) and one U+FFFD per invalid UTF-8 sequence, cut exactly where the
// library cuts. They differ in speed only: runs of bytes that need no escape
// are copied in bulk, and the output is appended to the caller's string with
// no temporary per value.
//
// The *Size functions return exactly how many bytes the matching Append
// function writes, so that a caller can reserve once and never copy a large
// buffer while it grows.
//
// Stateless; safe from any thread. The writers recurse once per nesting
// level, like the library's: write only values whose depth is bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tarnwick {

// Appends `value` as Json::dump(-1) writes it.
void AppendJsonCompact(std::string& out, const Json& value);
// Appends `value` as Json::dump(2) writes it.
void AppendJsonPretty(std::string& out, const Json& value);
// Appends the pretty text of `value` escaped as the inside of a JSON string
// (no surrounding quotes): the same bytes as writing the string
// DumpPretty(value) compact and dropping its quotes, without ever holding the
// pretty text.
void AppendJsonPrettyAsStringContent(std::string& out, const Json& value);
// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

std::size_t JsonCompactSize(const Json& value);
std::size_t JsonPrettyAsStringContentSize(const Json& value);

}  // namespace tarnwick
