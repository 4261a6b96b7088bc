/*
 * Holds the parts of argument decoding that need no template: the wording of refusals, two helpers
 * for schema parts, and the 32-bit integer decoder. The codecs and the record decoder in args.h
 * call these helpers, and a refusal travels back through the caller's `error` string. No state is
 * kept between calls.
 */
#include "args/args.h"

namespace tarnwick::args {
namespace detail {

std::string DescribeValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      // The writer keeps a ".0" on integral doubles, so 2.0 never reads as an integer.
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + util::DumpCompact(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Only the library's binary and discarded kinds are left here.
    default:
      return "bytes";
  }
}

std::string InvalidType(const Json& found, std::string_view expected) {
  return "invalid type: " + DescribeValue(found) + ", expected " + std::string(expected);
}

// An empty list would give a bare "one of ", so the callers in args.h word that case themselves.
std::string ExpectedList(const std::vector<std::string_view>& names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += quoted(names[i]);
  }
  return text;
}

std::string RefTo(std::string_view definition_name) {
  return "#/$defs/" + std::string(definition_name);
}

Json Nullable(Json type_part) {
  if (type_part.is_boolean()) return type_part;  // already accepts null
  // A "type" that is already a list, as from an optional inside an optional, fails the string test
  // and gets "anyOf" instead.
  if (type_part.is_object() && type_part.contains("type") && type_part["type"].is_string()) {
    // A bare braced pair of strings would become an object, hence the explicit array. Sibling keys
    // such as "format" stay.
    type_part["type"] = Json::array({type_part["type"], "null"});
    return type_part;
  }
  return Json{{"anyOf", Json::array({std::move(type_part), Json{{"type", "null"}}})}};
}

}  // namespace detail

bool Codec<std::int32_t>::Decode(const Json& value, std::int32_t& out, std::string& error) {
  // A float equal to an integer still compares equal to it, so only the stored
  // kind tells 2.0 from 2.
  if (!value.is_number_integer()) {
    error = detail::InvalidType(value, "i32");
    return false;
  }
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  // The unsigned kind is compared unsigned: 18446744073709551615 read as int64 would be -1 and
  // pass.
  bool in_range = value.is_number_unsigned()
                      ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax)
                      : value.get<std::int64_t>() >= kMin && value.get<std::int64_t>() <= kMax;
  if (!in_range) {
    error = "invalid value: " + detail::DescribeValue(value) + ", expected i32";
    return false;
  }
  out = static_cast<std::int32_t>(value.get<std::int64_t>());
  return true;
}

}  // namespace tarnwick::args
