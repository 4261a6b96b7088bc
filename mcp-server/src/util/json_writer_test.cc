#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tarnwick::util {
namespace {

std::string LibraryCompact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string LibraryPretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string Compact(const Json& value) {
  std::string out;
  AppendJsonCompact(out, value);
  return out;
}

std::pair<std::string, std::string> BothForms(const Json& value) {
  const JsonAnswerForms forms(value);
  std::string pretty(forms.pretty_as_string_content_size(), '\0');
  std::string compact(forms.compact_size(), '\0');
  forms.Write(pretty.data(), compact.data());
  return {pretty, compact};
}

// Every writer against the library's own dump of the same value.
void ExpectSameAsLibrary(const Json& value, const std::string& label) {
  SCOPED_TRACE(label);
  const std::string compact = Compact(value);
  EXPECT_EQ(compact, LibraryCompact(value));

  std::string pretty;
  AppendJsonPretty(pretty, value);
  EXPECT_EQ(pretty, LibraryPretty(value));

  // Both forms of an answer, written in one walk into memory of the measured
  // sizes (a wrong size shows as a mismatch, or to ASan as an overflow): the
  // pretty text as the content of a string (what writing the pretty text as a
  // JSON string gives, without its quotes) and the compact text.
  const std::string nested = LibraryCompact(Json(LibraryPretty(value)));
  const auto [content, answer_compact] = BothForms(value);
  EXPECT_EQ(content, nested.substr(1, nested.size() - 2));
  EXPECT_EQ(answer_compact, compact);
}

// Strings whose bytes take every path of the escaper, each alone, at the
// start, the end and inside a run long enough for the block scan.
TEST(JsonWriterTest, StringsMatchTheLibraryByteForByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"plain", "hello world / with a solidus"},
      {"quote and back-slash", "a\"b\\c\"\\"},
      {"short escapes", "\b\f\n\r\t"},
      {"other controls", std::string("\x00\x01\x1f\x0b", 4)},
      {"DEL", "\x7f"},
      {"U+2028 and U+2029",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"},
      {"Korean", "\xEC\x8B\xA4\xED\x8C\xA8"},
      {"4-byte", "\xF0\x9F\x98\x80 and \xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z"},
      {"0xFF and 0xFE", "\xFF\xFE"},
      {"overlong 2-byte", "\xC0\x80\xC1\xBF"},
      {"overlong 3-byte", "\xE0\x80\x80"},
      {"overlong 4-byte", "\xF0\x80\x80\x80"},
      {"surrogates", "\xED\xA0\x80\xED\xBF\xBF"},
      {"past U+10FFFF", "\xF4\x90\x80\x80\xF5\x80"},
      {"truncated 3-byte then ASCII", "\xE4\xB8x"},
      {"truncated 4-byte then ASCII", "\xF0\x9F\x98!"},
      {"truncated at the end", "ok\xE4\xB8"},
      {"lead byte at the end", "ok\xF0"},
      {"truncated then valid", "\xE4\xB8\xEC\x8B\xA4"},
      {"lead followed by a lead", "\xC3\xC3\xA9"},
  };
  for (const auto& [label, text] : cases) {
    ExpectSameAsLibrary(Json(text), label);
    const std::string padded = std::string(37, 'p') + text + std::string(21, 'q') + text;
    ExpectSameAsLibrary(Json(padded), label + " inside a long run");
    // Each byte of the case at the start of a block the wide scan reads whole.
    for (std::size_t at = 0; at < text.size(); ++at) {
      const std::string block = text.substr(at) + std::string(70, 'z');
      ExpectSameAsLibrary(Json(block),
                          label + " before a long run, from byte " + std::to_string(at));
    }
    ExpectSameAsLibrary(Json{{text, text}}, label + " as a key");
  }
}

// A few exact outputs, so that a change in the library would show here too.
TEST(JsonWriterTest, KnownEscapesAndReplacements) {
  EXPECT_EQ(Compact(Json(std::string("\x01\x1f\"\\/\n", 6))), R"("\u0001\u001f\"\\/\n")");
  // One U+FFFD per rejected sequence: a truncated sequence is one, an
  // overlong or surrogate form one per byte the decoder refuses.
  EXPECT_EQ(Compact(Json("\xE4\xB8x")), "\"\xEF\xBF\xBDx\"");
  EXPECT_EQ(Compact(Json("\xC0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(Compact(Json("\xED\xA0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(Compact(Json("end\xF0\x9F\x98")), "\"end\xEF\xBF\xBD\"");
}

TEST(JsonWriterTest, NumbersMatchTheLibrary) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"1.0", 1.0},
      {"1e-7", 1e-7},
      {"1e21", 1e21},
      {"1e20", 1e20},
      {"-0.0", -0.0},
      {"0.0", 0.0},
      {"0.1", 0.1},
      {"max double", 1.7976931348623157e308},
      {"min subnormal", 5e-324},
      {"-1.5e-300", -1.5e-300},
      {"123456789.125", 123456789.125},
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"infinity", -std::numeric_limits<double>::infinity()},
      {"0", 0},
      {"-1", -1},
      {"int64 min", std::numeric_limits<std::int64_t>::min()},
      {"int64 max", std::numeric_limits<std::int64_t>::max()},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max()},
      {"2^63", std::uint64_t{1} << 63},
  };
  for (const auto& [label, value] : cases) ExpectSameAsLibrary(value, label);
  EXPECT_EQ(Compact(Json::array({1.0, -0.0, 1e21, 1e-7, std::numeric_limits<double>::quiet_NaN()})),
            "[1.0,-0.0,1e+21,1e-07,null]");
}

TEST(JsonWriterTest, StructuresMatchTheLibrary) {
  Json binary = Json::binary({1, 2, 255}, 7);
  const std::vector<std::pair<std::string, Json>> cases = {
      {"null", nullptr},
      {"booleans", Json::array({true, false})},
      {"empty object", Json::object()},
      {"empty array", Json::array()},
      {"empty members", Json{{"a", Json::object()}, {"b", Json::array()}, {"c", ""}}},
      {"nested", Json::parse(R"({"rows":[{"id":"d\u001e1","score":0.5,"tags":["x",[],[1,[2,{}]]]}],
                      "total_count":1,"success":true,"metadata":null,"z":{"y":{"x":{}}}})")},
      {"array of arrays", Json::parse("[[[]],[[1]],[1,2]]")},
      {"keys needing escapes", Json{{"a\"b", 1}, {"line\nbreak", 2}, {"\xFF", 3}, {"", 4}}},
      {"binary", binary},
      {"binary without subtype", Json{{"b", Json::binary({})}}},
      {"deep", Json::parse(std::string(300, '[') + "\"x\"" + std::string(300, ']'))},
  };
  for (const auto& [label, value] : cases) ExpectSameAsLibrary(value, label);
}

TEST(JsonWriterTest, PrettyLayoutAndItsNestedForm) {
  const Json value = Json::parse(R"({"a":[1,{}],"b":"q\"\n"})");
  std::string pretty;
  AppendJsonPretty(pretty, value);
  EXPECT_EQ(pretty, "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": \"q\\\"\\n\"\n}");
  EXPECT_EQ(BothForms(value).first,
            R"({\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": \"q\\\"\\n\"\n})");
}

TEST(JsonWriterTest, AppendsAfterWhatTheStringHolds) {
  std::string out = "prefix:";
  AppendJsonString(out, "a\tb");
  AppendJsonCompact(out, Json::array({1}));
  EXPECT_EQ(out, "prefix:\"a\\tb\"[1]");
}

}  // namespace
}  // namespace tarnwick::util
