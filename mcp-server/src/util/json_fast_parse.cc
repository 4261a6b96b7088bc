#include "util/json_fast_parse.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace tarnwick::util {

namespace {

static_assert(kFastParsePaddingBytes >= simdjson::SIMDJSON_PADDING);

// Copies one element of the document into `out`, depth first; the depth is
// bounded by the parser's, so the recursion is too.
void Copy(simdjson::dom::element element, Json& out) {
  using Type = simdjson::dom::element_type;
  switch (element.type()) {
    case Type::ARRAY: {
      const simdjson::dom::array array = element.get_array().value_unsafe();
      out = Json::array();
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(array.size());
      for (simdjson::dom::element item : array) Copy(item, items.emplace_back());
      break;
    }
    case Type::OBJECT: {
      // Held by value: value_unsafe() refers into the temporary result.
      const simdjson::dom::object object = element.get_object().value_unsafe();
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      // operator[] then assignment: a repeated key keeps its last value.
      for (simdjson::dom::key_value_pair member : object) {
        Copy(member.value, members[std::string(member.key)]);
      }
      break;
    }
    case Type::INT64: {
      const std::int64_t value = element.get_int64().value_unsafe();
      if (value >= 0) {
        out = static_cast<std::uint64_t>(value);
      } else {
        out = value;
      }
      break;
    }
    case Type::UINT64:
      out = element.get_uint64().value_unsafe();
      break;
    case Type::DOUBLE:
      out = element.get_double().value_unsafe();
      break;
    case Type::STRING:
      out = std::string(element.get_string().value_unsafe());
      break;
    case Type::BOOL:
      out = element.get_bool().value_unsafe();
      break;
    case Type::NULL_VALUE:
      out = nullptr;
      break;
  }
}

// Parses `text` with `parser` and copies the document into a tree.
std::optional<Json> ParseWith(simdjson::dom::parser& parser, std::string_view text,
                              bool realloc_if_needed) {
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), realloc_if_needed).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Json value;
  Copy(root, value);
  return value;
}

}  // namespace

std::optional<Json> ParseFast(std::string_view text, bool padded, int max_depth) {
  const std::size_t depth = std::max<std::size_t>(
      static_cast<std::size_t>(std::max(max_depth, 0)) + 1, simdjson::DEFAULT_MAX_DEPTH);
  if (text.size() <= kKeptParserBytes) {
    // Small texts (requests, most answers) reuse this thread's parser and a
    // padded copy of the text: setting up a parser costs several allocations,
    // more than parsing a short text.
    thread_local simdjson::dom::parser parser;
    thread_local std::string copy;
    if (parser.capacity() < kKeptParserBytes || parser.max_depth() != depth) {
      if (parser.allocate(kKeptParserBytes, depth) != simdjson::SUCCESS) return std::nullopt;
    }
    if (!padded) {
      copy.reserve(kKeptParserBytes + simdjson::SIMDJSON_PADDING);
      copy.assign(text);
      text = copy;
    }
    return ParseWith(parser, text, /*realloc_if_needed=*/false);
  }
  // A large text gets a parser of its own: its buffers grow with the text,
  // and one kept alive would hold a large body's worth of memory after the
  // call.
  simdjson::dom::parser parser;
  if (parser.allocate(text.size(), depth) != simdjson::SUCCESS) return std::nullopt;
  return ParseWith(parser, text, /*realloc_if_needed=*/!padded);
}

}  // namespace tarnwick::util
