/*
 * Turns table rows into flat records and computes the identifiers of neighbouring chunks. For a
 * record, the metadata is first brought into one JSON value and the row id is split; small readers
 * then pick out the fields and treat a missing or wrongly typed value as absent, so a poor row
 * gives blanks, not an error. For neighbours, the sequence text is parsed and checked before any
 * identifier is built. Both paths use the same separator, so a built identifier splits back into
 * its parts.
 */
#include "tools/table_read/chunk.h"

#include <algorithm>
#include <limits>

#include "util/json_readers.h"
#include "util/text.h"

namespace tarnwick::tools {

namespace {

// A value of another type counts as missing, so a numeric id of 17 gives an empty string. Unlike
// UsableString, the text is not trimmed.
std::string StringMember(const Json& row, std::string_view key) {
  const Json* value = util::Member(row, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A string value whose trimmed text is not empty, trimmed.
std::optional<std::string> UsableString(const Json& metadata, std::string_view key) {
  const Json* value = util::Member(metadata, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view trimmed = util::TrimView(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The view points into `metadata`, so the text is copied before it leaves.
  return std::string(trimmed);
}

// Accepts metadata as an object or as a string of JSON; unreadable text and other types become an
// empty object. A string such as "[1,2]" does come back as an array, in which the member readers
// find nothing.
Json MetadataOf(const Json& row) {
  const Json* value = util::Member(row, "metadata");
  if (value == nullptr) return Json::object();
  if (value->is_string()) {
    auto parsed = util::ParseBounded(value->get_ref<const std::string&>());
    return parsed ? std::move(*parsed) : Json::object();
  }
  if (value->is_object()) return *value;
  return Json::object();
}

// `requirement` brings its own leading space, so an empty one leaves "Must be a number." intact.
std::string InvalidSequence(std::string_view sequence, std::string_view requirement) {
  std::string message = "Invalid chunk_sequence: ";
  message.append(sequence);
  message.append(". Must be a number");
  message.append(requirement);
  message.push_back('.');
  return message;
}

}  // namespace

std::pair<std::string, std::string> SplitChunkId(std::string_view id) {
  // The last separator counts because a document id may contain the character itself. A separator
  // at the very end is fine: substr at the string's length gives an empty sequence.
  const auto pos = id.rfind(kChunkIdSeparator);
  if (pos == std::string_view::npos) return {};
  return {std::string(id.substr(0, pos)), std::string(id.substr(pos + 1))};
}

std::optional<std::string> metadata_string(const Json& metadata, std::string_view k1,
                                           std::string_view k2, std::string_view k3) {
  for (std::string_view key : {k1, k2, k3}) {
    if (auto text = UsableString(metadata, key)) return text;
  }
  return std::nullopt;
}

std::optional<std::int64_t> metadata_i64(const Json& metadata, std::string_view key) {
  const Json* value = util::Member(metadata, key);
  if (value == nullptr) return std::nullopt;
  return util::ReadInt64(*value);
}

std::string escape_single_quotes(std::string_view text) {
  std::string out;
  // The 4 spare bytes only save a reallocation for a few apostrophes; more of them make the string
  // grow.
  out.reserve(text.size() + 4);
  for (char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// The fields document_id, chunk_sequence, text, doc_name, storage_uuid and object_key are present
// in each record, empty when unknown. The others appear only when the row has a usable value, so
// readers must test for them.
std::optional<Json> parse_result_row(const Json& row) {
  if (!row.is_object()) return std::nullopt;

  const std::string id = StringMember(row, "id");
  const Json metadata = MetadataOf(row);
  auto [document_id, chunk_sequence] = SplitChunkId(id);

  Json record = Json::object();
  record["document_id"] = std::move(document_id);
  record["chunk_sequence"] = std::move(chunk_sequence);
  record["text"] = StringMember(row, "text");
  record["doc_name"] =
      metadata_string(metadata, "doc_name", "document_name", "filename").value_or("");
  record["storage_uuid"] = UsableString(metadata, "storage_uuid").value_or("");
  // A blank object_key does not stop the search: with "" there and "a/b.pdf" under s3_key, the
  // latter is used.
  const std::string object_key =
      metadata_string(metadata, "object_key", "s3_key", "file_path").value_or("");
  if (!object_key.empty()) {
    record["file_path"] = object_key;
    record["s3_key"] = object_key;
  }
  record["object_key"] = object_key;
  if (!id.empty()) record["id"] = id;

  // Written as doubles whatever the gateway sent, so a score of 1 reads 1.0.
  for (const char* key : {"score", "distance"}) {
    const Json* value = util::Member(row, key);
    // Numbers sent as strings, such as "0.9", are skipped, unlike the page fields below.
    if (value != nullptr && value->is_number()) record[key] = value->get<double>();
  }

  for (const char* key : {"page", "start_page", "end_page", "total_pages"}) {
    if (auto n = metadata_i64(metadata, key)) record[key] = *n;
  }
  if (const Json* pages = util::Member(metadata, "pages"); pages != nullptr && pages->is_array()) {
    Json numbers = Json::array();
    for (const Json& element : *pages) {
      // Unreadable elements are dropped one by one: [1, "2", "x", 3.5] becomes [1, 2]. If none is
      // left, the field is omitted.
      if (auto n = util::ReadInt64(element)) numbers.push_back(*n);
    }
    if (!numbers.empty()) record["pages"] = std::move(numbers);
  }
  return record;
}

std::string FormatZeroFilled(std::int64_t value, std::size_t width) {
  const bool negative = value < 0;
  // Magnitude via unsigned arithmetic: negating INT64_MIN would overflow.
  const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                           : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  // The minus sign takes up one place of the width: -2 at width 3 uses 2 and gets one zero, giving
  // "-02".
  const std::size_t used = digits.size() + (negative ? 1 : 0);
  std::string out;
  out.reserve(std::max(width, used));
  if (negative) out.push_back('-');
  // The comparison also guards the subtraction, which is unsigned and would wrap for a number
  // longer than the width.
  if (width > used) out.append(width - used, '0');
  out.append(digits);
  return out;
}

tl::expected<AdjacentChunkIds, std::string> build_adjacent_chunk_ids(
    std::string_view document_id, std::string_view chunk_sequence) {
  // Parsing comes first, so text that is no number gets the plain message whatever its length.
  const auto number = util::ParseDecimalI64(chunk_sequence);
  if (!number) return tl::unexpected(InvalidSequence(chunk_sequence, ""));
  // Only many leading zeros can make a valid number this long; identifiers of
  // that width are not something the table can hold.
  if (chunk_sequence.size() > kMaxChunkSequenceWidth) {
    return tl::unexpected(InvalidSequence(chunk_sequence, " of at most 65535 characters"));
  }
  // The next sequence of the largest int64 has no int64 value; refuse it
  // rather than wrap around to a negative identifier.
  if (*number == std::numeric_limits<std::int64_t>::max()) {
    return tl::unexpected(InvalidSequence(chunk_sequence, " below 9223372036854775807"));
  }

  // The width is that of the text as given, so "0151" leads to "0150" and "0152".
  const std::size_t width = chunk_sequence.size();
  auto make_id = [&](std::int64_t n) {
    std::string id(document_id);
    id.push_back(kChunkIdSeparator);
    id.append(FormatZeroFilled(n, width));
    return id;
  };
  AdjacentChunkIds ids;
  ids.next = make_id(*number + 1);
  // Zero and negative numbers get no previous identifier, which also means the subtraction cannot
  // overflow at the lowest int64.
  if (*number > 0) ids.previous = make_id(*number - 1);
  return ids;
}

}  // namespace tarnwick::tools
