// A second parser for large JSON texts: simdjson reads the text into its own
// document, and the document is copied into the same Json tree that the
// library's parser would have built. Used by ParseBounded for large texts only
// (see kFastParseMinBytes); never the judge of what is JSON: whenever simdjson
// refuses a text, or the text holds something its document cannot show
// exactly, it yields nothing and the library's parser decides.
// Stateless; safe from any thread. Nothing is kept between calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/json.h"

namespace tarnwick {

// Texts shorter than this are parsed by the library alone: below it building a
// simdjson document and copying it costs as much as the library's own parse.
inline constexpr std::size_t kFastParseMinBytes = 16 * 1024;

// Readable bytes simdjson needs after the last byte of a text so that it can
// read the text where it lies. A std::string whose capacity() exceeds its
// size() by at least this much is parsed without a copy.
inline constexpr std::size_t kFastParsePaddingBytes = 64;

// Parses `text` as one JSON document into the tree the library's parser would
// give: the same values, integers >= 0 as number_unsigned, negative ones as
// number_integer, a repeated key keeping its last value. Returns nothing when
// simdjson refuses the text; its own nesting limit is set above `max_depth`.
// `padded`: at least kFastParsePaddingBytes readable bytes follow `text`, so it
// need not be copied.
// Precondition: `text` writes no integer as "-0". The library keeps that as a
// signed integer zero, and simdjson's document cannot tell it from "0";
// ParseBounded looks for it while it measures the nesting.
std::optional<Json> ParseFast(std::string_view text, bool padded, int max_depth = kMaxJsonDepth);

}  // namespace tarnwick
