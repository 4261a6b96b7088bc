#include "util/json.h"

namespace tarnwick {

namespace {

// Counts bracket nesting outside strings. Cheaper than a parser callback and
// stops before the library ever builds a value too deep to destroy safely.
bool DepthWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> ParseBounded(std::string_view text, int max_depth) {
  // The library's lexer takes a NUL byte for the end of input and would
  // silently drop whatever follows it. JSON never holds a raw NUL (inside a
  // string it must be escaped), so any NUL makes the text invalid.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (!DepthWithin(text, max_depth)) return std::nullopt;
  try {
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true);
    return value;
  } catch (const Json::exception&) {
    // parse_error, and out_of_range for numbers such as 1e400.
    return std::nullopt;
  }
}

std::string DumpCompact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string DumpPretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarnwick
