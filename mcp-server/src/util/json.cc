#include "util/json.h"

#include <cstring>

#include "util/json_fast_parse.h"

namespace tarnwick {

namespace {

struct TextScan {
  bool within_depth = true;
  // An integer written "-0": see ParseFast's precondition.
  bool negative_zero_integer = false;
};

// Counts bracket nesting outside strings. Cheaper than a parser callback and
// stops before the library ever builds a value too deep to destroy safely.
// Inside a string it jumps from quote to quote: a quote ends the string unless
// an odd run of backslashes precedes it.
TextScan Scan(std::string_view text, int max_depth) {
  TextScan scan;
  int depth = 0;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    switch (*at++) {
      case '"':
        for (;;) {
          const char* quote = static_cast<const char*>(std::memchr(at, '"', end - at));
          if (quote == nullptr) return scan;
          const char* run = quote;
          while (run > at && run[-1] == '\\') --run;
          at = quote + 1;
          if ((quote - run) % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          scan.within_depth = false;
          return scan;
        }
        break;
      case ']':
      case '}':
        --depth;
        break;
      case '-':
        if (at < end && *at == '0' &&
            (at + 1 == end || (at[1] != '.' && at[1] != 'e' && at[1] != 'E'))) {
          scan.negative_zero_integer = true;
        }
        break;
      default:
        break;
    }
  }
  return scan;
}

std::optional<Json> Parse(std::string_view text, int max_depth, bool padded) {
  const TextScan scan = Scan(text, max_depth);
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

std::string DumpPretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarnwick
