#include "util/json.h"

#include <cstring>

#include "common/json_depth.h"
#include "util/json_fast_parse.h"

namespace tarnwick::util {

namespace {

std::optional<Json> Parse(std::string_view text, int max_depth, bool padded) {
  const common::JsonTextScan scan = common::ScanJsonText(text, max_depth);
  if (!scan.within_depth) return std::nullopt;
  if (text.size() >= kFastParseMinBytes && !scan.negative_zero_integer) {
    // simdjson refuses a raw NUL wherever it stands.
    if (auto value = ParseFast(text, padded, max_depth)) return value;
    // Refused: the library decides, and says no in its own way.
  }
  // The library's lexer takes a NUL byte for the end of input and would
  // silently drop whatever follows it. JSON never holds a raw NUL (inside a
  // string it must be escaped), so any NUL makes the text invalid.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true);
    return value;
  } catch (const Json::exception&) {
    // parse_error, and out_of_range for numbers such as 1e400.
    return std::nullopt;
  }
}

}  // namespace

std::optional<Json> ParseBounded(std::string_view text, int max_depth) {
  return Parse(text, max_depth, /*padded=*/false);
}

std::optional<Json> ParseBounded(const std::string& text, int max_depth) {
  return Parse(text, max_depth, text.capacity() - text.size() >= kFastParsePaddingBytes);
}

std::optional<Json> ParseBounded(const char* text, int max_depth) {
  return Parse(text, max_depth, /*padded=*/false);
}

std::string DumpCompact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarnwick::util
