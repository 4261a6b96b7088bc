// JSON helpers shared by every layer: the value type, bounded parsing of text
// that comes from outside and the two writers. Stateless; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::util {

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
// number the library cannot represent. All but the shortest texts are read by
// a faster parser into the very same tree (see json_fast_parse.h).
std::optional<Json> ParseBounded(std::string_view text, int max_depth = kMaxJsonDepth);
// The same; a `text` with spare capacity (kFastParsePaddingBytes) is read
// where it lies instead of being copied first.
std::optional<Json> ParseBounded(const std::string& text, int max_depth = kMaxJsonDepth);
// The same (a string literal would otherwise fit both overloads above).
std::optional<Json> ParseBounded(const char* text, int max_depth = kMaxJsonDepth);

// The compact writer. Invalid UTF-8 is replaced, never thrown.
std::string DumpCompact(const Json& value);

}  // namespace tarnwick::util

namespace tarnwick {
// The value type is the vocabulary of every layer, so it is named without the
// util:: prefix everywhere.
using util::Json;
using util::OrderedJson;
}  // namespace tarnwick
