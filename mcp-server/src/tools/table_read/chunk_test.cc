/*
 * Pins the chunk identifier arithmetic, the metadata readers and the flat record built from a row.
 * Most checks are tables of input and exact expected output, error texts included, so a change in
 * wording or zero filling shows up here. Records are compared as whole JSON values, which means
 * that a field too many fails just like a missing one.
 */
#include "tools/table_read/chunk.h"

#include <gtest/gtest.h>

namespace tarnwick::tools {
namespace {

// Kept as a string to be joined to literals with +. Written inside a literal, the hex escape would
// swallow digits that follow it, as in "\x1E0003".
const std::string kSep(1, kChunkIdSeparator);

// Both neighbours are filled to the width of the input text. For "-1" the next number is 0,
// written at width 2 as "00"; "-0" is read as 0 and leads to "01". The last two rows sit at the
// edges of int64 where a next value still exists.
TEST(ChunkIdTest, NeighboursKeepTheWidthAndSignOfTheSequence) {
  struct Case {
    std::string sequence;
    std::optional<std::string> previous;
    std::string next;
  } cases[] = {
      {"0151", "0150", "0152"},
      {"0009", "0008", "0010"},
      {"9", "8", "10"},
      {"99", "98", "100"},  // wider than the text: written whole
      {"0", std::nullopt, "1"},
      {"0000", std::nullopt, "0001"},
      {"+7", "06", "08"},  // the sign counts towards the width
      {"-3", std::nullopt, "-2"},
      {"-03", std::nullopt, "-02"},
      {"-1", std::nullopt, "00"},
      {"-0", std::nullopt, "01"},
      {"1", "0", "2"},
      {"-9223372036854775808", std::nullopt, "-9223372036854775807"},
      {"9223372036854775806", "9223372036854775805", "9223372036854775807"},
  };
  for (const auto& c : cases) {
    auto ids = build_adjacent_chunk_ids("doc-7", c.sequence);
    ASSERT_TRUE(ids) << c.sequence << ": " << ids.error();
    EXPECT_EQ(ids->next, "doc-7" + kSep + c.next) << c.sequence;
    // No expected value means the identifier must be absent, not empty.
    if (c.previous) {
      EXPECT_EQ(ids->previous, "doc-7" + kSep + *c.previous) << c.sequence;
    } else {
      EXPECT_FALSE(ids->previous) << c.sequence;
    }
  }
}

TEST(ChunkIdTest, RefusesWhatCannotBeNumberedWithAClearMessage) {
  // 65535 zeros and a 5 make 65536 characters. The value is just 5, so it parses and is refused
  // for its width alone.
  const std::string long_zero_filled = std::string(kMaxChunkSequenceWidth, '0') + "5";
  // The two largest numbers fail for different reasons: 9223372036854775808 does not fit int64 and
  // counts as no number, while 9223372036854775807 fits but has no successor.
  struct Case {
    std::string sequence, message;
  } cases[] = {
      {"12a", "Invalid chunk_sequence: 12a. Must be a number."},
      {"1.5", "Invalid chunk_sequence: 1.5. Must be a number."},
      {"+", "Invalid chunk_sequence: +. Must be a number."},
      {"+-1", "Invalid chunk_sequence: +-1. Must be a number."},
      {"\xD9\xA3", "Invalid chunk_sequence: \xD9\xA3. Must be a number."},  // Arabic-Indic three
      {"9223372036854775808", "Invalid chunk_sequence: 9223372036854775808. Must be a number."},
      {"9223372036854775807",
       "Invalid chunk_sequence: 9223372036854775807. Must be a number below 9223372036854775807."},
      {long_zero_filled, "Invalid chunk_sequence: " + long_zero_filled +
                             ". Must be a number of at most 65535 characters."},
  };
  for (const auto& c : cases) {
    auto ids = build_adjacent_chunk_ids("doc", c.sequence);
    // The label is cut to 40 characters so that a failure does not print the whole zero-filled
    // input.
    ASSERT_FALSE(ids) << c.sequence.substr(0, 40);
    EXPECT_EQ(ids.error(), c.message) << c.sequence.substr(0, 40);
  }
  // Exactly at the width limit is still built.
  const std::string at_limit = std::string(kMaxChunkSequenceWidth - 1, '0') + "5";
  auto ids = build_adjacent_chunk_ids("doc", at_limit);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->next, "doc" + kSep + std::string(kMaxChunkSequenceWidth - 1, '0') + "6");
}

TEST(ChunkIdTest, SplitsAtTheLastSeparator) {
  EXPECT_EQ(SplitChunkId("a" + kSep + "b" + kSep + "0003"),
            std::make_pair("a" + kSep + "b", std::string("0003")));
  EXPECT_EQ(SplitChunkId("no-separator"), std::make_pair(std::string(), std::string()));
  // A lone separator has nothing on either side, so the result looks the same as for an id without
  // one.
  EXPECT_EQ(SplitChunkId(kSep), std::make_pair(std::string(), std::string()));
}

TEST(EscapeSingleQuotesTest, DoublesApostrophesOnly) {
  EXPECT_EQ(escape_single_quotes("O'Brien"), "O''Brien");
  EXPECT_EQ(escape_single_quotes("''"), "''''");
  // Percent sign, underscore, double quote and backslash pass through unchanged, so the result is
  // not escaped for LIKE patterns.
  EXPECT_EQ(escape_single_quotes("50% _x\" \\"), "50% _x\" \\");
}

TEST(MetadataI64Test, ReadsTheNamedMemberOnly) {
  EXPECT_EQ(metadata_i64(Json{{"page", " 12 "}}, "page"), 12);
  // A float is refused even when its value is whole.
  EXPECT_FALSE(metadata_i64(Json{{"page", 3.0}}, "page"));
  EXPECT_FALSE(metadata_i64(Json::object(), "page"));
  // An array has no named members, so the lookup gives nothing and does not fail.
  EXPECT_FALSE(metadata_i64(Json::array({7}), "page"));
}

TEST(MetadataStringTest, TakesTheFirstUsableStringTrimmed) {
  // The first value is blank and the second is a number, so both are passed over. The third ends
  // in U+3000, the ideographic space, which shows that trimming goes beyond ASCII.
  const Json metadata = {{"a", "  "}, {"b", 5}, {"c", " report.pdf\xE3\x80\x80"}};
  EXPECT_EQ(metadata_string(metadata, "a", "b", "c"), "report.pdf");
  EXPECT_EQ(metadata_string(metadata, "x", "a", "b"), std::nullopt);
  EXPECT_EQ(metadata_string(Json::array({"a"}), "a", "b", "c"), std::nullopt);
}

// In the full row, end_page is a float and total_pages is not a number, so neither reaches the
// record, and the unknown "extra" is dropped. The array case holds a doc_name inside its element,
// which must not be picked up.
TEST(ParseResultRowTest, BuildsTheFlatRecord) {
  struct Case {
    const char* name;
    Json row;
    Json record;
  } cases[] = {
      {"full row with metadata object",
       {{"id", "doc-7" + kSep + "0003"},
        {"text", "hello"},
        {"score", 0.5},
        {"distance", 2},
        {"extra", "dropped"},
        {"metadata",
         {{"doc_name", "  "},
          {"filename", " report.pdf "},
          {"storage_uuid", "u-1"},
          {"object_key", ""},
          {"s3_key", "a/b.pdf"},
          {"page", "7"},
          {"start_page", -2},
          {"end_page", 7.0},
          {"total_pages", "x"},
          {"pages", {1, "2", "x", 3.5}}}}},
       {{"id", "doc-7" + kSep + "0003"},
        {"document_id", "doc-7"},
        {"chunk_sequence", "0003"},
        {"text", "hello"},
        {"score", 0.5},
        {"distance", 2.0},
        {"doc_name", "report.pdf"},
        {"storage_uuid", "u-1"},
        {"object_key", "a/b.pdf"},
        {"file_path", "a/b.pdf"},
        {"s3_key", "a/b.pdf"},
        {"page", 7},
        {"start_page", -2},
        {"pages", {1, 2}}}},
      {"metadata given as a JSON string",
       {{"id", "d" + kSep + "1"},
        {"metadata", R"({"document_name":"n","file_path":"p/q","pages":["x"]})"}},
       {{"id", "d" + kSep + "1"},
        {"document_id", "d"},
        {"chunk_sequence", "1"},
        {"text", ""},
        {"doc_name", "n"},
        {"storage_uuid", ""},
        {"object_key", "p/q"},
        {"file_path", "p/q"},
        {"s3_key", "p/q"}}},
      {"metadata string that is not JSON, numeric id, string score",
       {{"id", 17}, {"text", 5}, {"score", "0.9"}, {"metadata", "{not json"}},
       {{"document_id", ""},
        {"chunk_sequence", ""},
        {"text", ""},
        {"doc_name", ""},
        {"storage_uuid", ""},
        {"object_key", ""}}},
      {"metadata array, id without separator",
       {{"id", "plain"}, {"metadata", Json::array({{{"doc_name", "x"}}})}},
       {{"id", "plain"},
        {"document_id", ""},
        {"chunk_sequence", ""},
        {"text", ""},
        {"doc_name", ""},
        {"storage_uuid", ""},
        {"object_key", ""}}},
      {"metadata string holding a non-object",
       {{"id", ""}, {"metadata", "[1,2]"}},
       {{"document_id", ""},
        {"chunk_sequence", ""},
        {"text", ""},
        {"doc_name", ""},
        {"storage_uuid", ""},
        {"object_key", ""}}},
  };
  for (const auto& c : cases) {
    auto record = parse_result_row(c.row);
    ASSERT_TRUE(record) << c.name;
    // The dump shows the actual record when a row fails, since the name alone would not tell which
    // field differs.
    EXPECT_EQ(*record, c.record) << c.name << "\n" << record->dump();
  }
}

// JSON comparison treats 2 and 2.0 as equal, so the table above cannot tell whether a score was
// stored as a float. The type check and the dumped text do.
TEST(ParseResultRowTest, WritesScoresAsFloatsAndSkipsNonObjects) {
  auto record = parse_result_row(Json{{"id", "a" + kSep + "1"}, {"score", 1}, {"distance", -3}});
  ASSERT_TRUE(record);
  ASSERT_TRUE((*record)["score"].is_number_float());
  EXPECT_EQ(util::DumpCompact((*record)["score"]), "1.0");
  EXPECT_EQ(util::DumpCompact((*record)["distance"]), "-3.0");
  // Large page numbers keep their exact integer value and sign.
  auto big = parse_result_row(Json{{"metadata", {{"page", "-9007199254740993"}}}});
  // The magnitude is 2^53 + 1, which a double cannot hold; a detour through floating point would
  // end in 992.
  EXPECT_EQ(util::DumpCompact((*big)["page"]), "-9007199254740993");

  // An empty array, a string, null and a number each give no record at all, whereas an object with
  // nothing usable still gives one with blanks.
  for (const Json& row : {Json::array(), Json("row"), Json(nullptr), Json(3)}) {
    EXPECT_FALSE(parse_result_row(row)) << row.dump();
  }
}

}  // namespace
}  // namespace tarnwick::tools
