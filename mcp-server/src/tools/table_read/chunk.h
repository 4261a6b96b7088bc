// Chunk records: the flat form in which both search tools hand table rows to
// the agent, the chunk identifier convention (document id, U+001E, sequence)
// and the neighbour arithmetic that turns one identifier into the ones before
// and after it. Pure functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "util/json.h"

namespace tarnwick::tools {

// Separates the document identifier from the chunk sequence inside a row id.
inline constexpr char kChunkIdSeparator = '\x1E';

// The neighbour arithmetic writes identifiers zero-filled to the width of the
// sequence it was given; widths beyond this are refused rather than built.
inline constexpr std::size_t kMaxChunkSequenceWidth = 65535;

// Splits a row id at its last U+001E into {document_id, chunk_sequence};
// both empty when there is none.
std::pair<std::string, std::string> SplitChunkId(std::string_view id);

// The first of the three keys whose value is a string with non-blank text,
// trimmed. Nothing when none is, or when `metadata` is not an object.
std::optional<std::string> metadata_string(const Json& metadata, std::string_view k1,
                                           std::string_view k2, std::string_view k3);

// An integer read from `metadata[key]`: a JSON integer within int64 (floats
// such as 3.0 give nothing), or a string holding a decimal int64 after trimming.
std::optional<std::int64_t> metadata_i64(const Json& metadata, std::string_view key);

// Doubles every apostrophe, for texts placed inside SQL string literals.
std::string escape_single_quotes(std::string_view text);

// The chunk record of one row; nothing when the row is not an object.
std::optional<Json> parse_result_row(const Json& row);

// The identifiers of the chunks around a sequence. `previous` exists only
// when the sequence number is above zero.
struct AdjacentChunkIds {
  std::optional<std::string> previous;
  std::string next;
};

// Neighbour identifiers from the trimmed document id and chunk sequence, the
// numbers zero-filled to the sequence's own width (sign included, minus sign
// before the zeros). Fails with the "Invalid chunk_sequence: ..." message.
tl::expected<AdjacentChunkIds, std::string> build_adjacent_chunk_ids(
    std::string_view document_id, std::string_view chunk_sequence);

// `value` in decimal, zero-filled on the left to at least `width` characters
// with a minus sign ahead of the zeros; never cut.
std::string FormatZeroFilled(std::int64_t value, std::size_t width);

}  // namespace tarnwick::tools
