// A second, faster parser for JSON texts: simdjson reads the text into its own
// document, and the document is copied into the same Json tree that the
// library's parser would have built. Used by ParseBounded for all but the
// shortest texts (see kFastParseMinBytes); never the judge of what is JSON:
// whenever simdjson refuses a text, or the text holds something its document
// cannot show exactly, the library's parser decides.
// Safe from any thread. Between calls each thread keeps only a parser for
// short texts (see kKeptParserBytes).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/json.h"

namespace tarnwick::util {

// Texts shorter than this are parsed by the library alone. Measured with
// parse_bench: for a 5-byte text the library takes 0.13 us and simdjson with
// the copy 0.19 us; from about 40 bytes on simdjson is quicker (0.38 against
// 0.55 us for a 40-byte request line, 3.5 against 18 us for a 3 KiB answer).
inline constexpr std::size_t kFastParseMinBytes = 32;

// Texts up to this size are parsed by a parser that each thread keeps (under
// 1 MiB of address space, of which a text touches a few times its own size);
// longer ones by a parser of their own, freed with the call.
inline constexpr std::size_t kKeptParserBytes = std::size_t{64} << 10;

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

}  // namespace tarnwick::util
