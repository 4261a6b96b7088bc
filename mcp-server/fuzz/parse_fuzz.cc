// ParseBounded against the JSON library alone, on every input: the same tree
// (every number of the same kind, floats bit for bit) or a refusal on both
// sides. The reference applies the NUL and nesting rules with the plain
// byte-by-byte scan, so the quicker scan in ParseBounded is checked too. Each
// input is tried as it is, and followed by white space in a string with spare
// capacity, so that the fast parser reads it where it lies.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/json_fast_parse.h"

namespace {

using tarnwick::Json;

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
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<Json> Reference(std::string_view text, int max_depth) {
  if (text.find('\0') != std::string_view::npos || !DepthWithin(text, max_depth)) {
    return std::nullopt;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

bool Same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!Same(a[i], b[i])) return false;
      }
      return true;
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !Same(*x, *y)) return false;
      }
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      // Bit for bit: -0.0 and 0.0 must not pass for one another.
      return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
    }
    default:
      return a == b;
  }
}

void Check(const std::string& text, int max_depth) {
  const std::optional<Json> expected = Reference(text, max_depth);
  const std::optional<Json> got = tarnwick::util::ParseBounded(std::string_view(text), max_depth);
  if (expected.has_value() != got.has_value()) __builtin_trap();
  if (expected && !Same(*expected, *got)) __builtin_trap();

  std::string padded;
  padded.reserve(text.size() + tarnwick::util::kFastParseMinBytes +
                 tarnwick::util::kFastParsePaddingBytes);
  padded = text;
  padded.append(tarnwick::util::kFastParseMinBytes, ' ');
  const std::optional<Json> padded_expected = Reference(padded, max_depth);
  const std::optional<Json> padded_got = tarnwick::util::ParseBounded(padded, max_depth);
  if (padded_expected.has_value() != padded_got.has_value()) __builtin_trap();
  if (padded_expected && !Same(*padded_expected, *padded_got)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Check(text, tarnwick::util::kMaxJsonDepth);
  // A shallow bound, so that the nesting scan's refusals are reached often.
  Check(text, 3);
  return 0;
}
