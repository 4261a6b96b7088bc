/*
 * Looks up values in parsed JSON whose shape is not known beforehand, and reads integers from it.
 * Lookups return pointers into the caller's tree, so a result must not outlive that document. The
 * path walk repeats the single-member lookup, and the row finder builds on both, passing each
 * candidate through ArrayOrNull. The integer reader trims strings itself before handing them to
 * the strict decimal parser.
 */
#include "util/json_readers.h"

#include <limits>
#include <string>

#include "util/text.h"

namespace tarnwick::util {

namespace {

const Json* ArrayOrNull(const Json* value) {
  return value != nullptr && value->is_array() ? value : nullptr;
}

}  // namespace

const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json* AtPath(const Json& root, std::string_view dotted) {
  const Json* at = &root;
  std::size_t start = 0;
  while (true) {
    const auto dot = dotted.find('.', start);
    // Without a further dot the rest of the text is the last key, so an empty path looks up the
    // member named "".
    at = Member(*at,
                dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
    if (at == nullptr || dot == std::string_view::npos) return at;
    start = dot + 1;
  }
}

std::optional<std::int64_t> ParseDecimalI64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned so that INT64_MIN fits; leading
  // zeros add nothing, so arbitrarily long zero-filled texts still parse.
  constexpr auto kLimitPositive =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t limit = negative ? kLimitPositive + 1 : kLimitPositive;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so magnitude never passes limit. At 922337203685477580 a next
    // digit 7 gives (limit - 7) / 10 = 922337203685477580 and is taken; a positive 8 gives ...579
    // and is refused.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // 2^63 does not fit a positive int64, so it cannot take the negation below.
  if (magnitude == kLimitPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> ReadInt64(const Json& value) {
  if (value.is_string()) return ParseDecimalI64(TrimView(value.get_ref<const std::string&>()));
  // Non-negative numbers arrive as unsigned.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Must follow the unsigned branch: is_number_integer() is also true for unsigned values, and one
  // above INT64_MAX would come out wrapped.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

const Json* FindRowArray(const Json& answer, bool flat_data) {
  if (const Json* data = ArrayOrNull(AtPath(answer, "data.data"))) {
    // front() needs a non-empty array. A nested list wins whatever flat_data says, and its later
    // siblings are ignored.
    if (!data->empty() && data->front().is_array()) return &data->front();
    if (flat_data) return data;
  }
  // An empty data.data also lands here when flat_data is false.
  if (const Json* results = ArrayOrNull(AtPath(answer, "data.results"))) return results;
  return ArrayOrNull(Member(answer, "results"));
}

}  // namespace tarnwick::util
