// JSON helpers shared by every layer: the value type, bounded parsing of text
// that comes from outside, the two writers, Unicode-aware trimming and the
// wall clock in the forms the payloads use. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// nlohmann::json keeps object keys in a std::map, so every object is written
// with its keys in ascending byte order, which is what every payload needs.
using Json = nlohmann::json;
// For protocol messages whose members have a conventional order.
using OrderedJson = nlohmann::ordered_json;

// Deepest nesting accepted from stdin or a gateway body. The library's writer
// and copy constructor recurse, so an unbounded depth could overflow the stack.
inline constexpr int kMaxJsonDepth = 512;

// Parses one whole JSON document (surrounding white space allowed). Returns
// nothing for text that is not JSON (text after the document, a NUL byte
// included, makes it so), that nests deeper than `max_depth`, or that holds a
// number the library cannot represent.
std::optional<Json> ParseBounded(std::string_view text, int max_depth = kMaxJsonDepth);

// Compact and pretty (two-space) writers. Invalid UTF-8 is replaced, never thrown.
std::string DumpCompact(const Json& value);
std::string DumpPretty(const Json& value);

// True for code points in the Unicode White_Space property.
bool IsUnicodeWhitespace(char32_t cp);
// Removes leading and trailing Unicode white space from UTF-8 text.
std::string_view TrimView(std::string_view text);
std::string Trim(std::string_view text);
// True when the text is empty after trimming.
bool IsBlank(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string Utf8Lossy(std::string_view bytes);
// Decodes an HTTP body to UTF-8 by the charset its content type names
// (windows-1252, ISO-8859-1/Latin-1 and US-ASCII are converted; anything else
// is read as UTF-8).
std::string DecodeBodyText(std::string_view bytes, std::string_view content_type);

// Wall clock: whole milliseconds / fractional seconds since the Unix epoch,
// 0 when the clock reads earlier than the epoch.
std::uint64_t UnixMillisNow();
double UnixSecondsNow();

}  // namespace tarnwick
