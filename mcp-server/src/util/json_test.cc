#include "util/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_fast_parse.h"

namespace tarnwick::util {
namespace {

using namespace std::string_literals;

// The value with every number's kind spelled out: the library says 0u == 0
// and 1.0 == 1, so comparing values would miss a tree built with other kinds.
std::string Typed(const Json& value) {
  std::string out;
  switch (value.type()) {
    case Json::value_t::array:
      out = "[";
      for (const Json& item : value) out += Typed(item) + ",";
      return out + "]";
    case Json::value_t::object:
      out = "{";
      for (const auto& [key, item] : value.items())
        out += DumpCompact(key) + ":" + Typed(item) + ",";
      return out + "}";
    case Json::value_t::number_unsigned:
      return "u" + DumpCompact(value);
    case Json::value_t::number_integer:
      return "i" + DumpCompact(value);
    case Json::value_t::number_float:
      return "f" + DumpCompact(value);
    default:
      return DumpCompact(value);
  }
}

// What the library alone makes of a text, "refused" when it throws.
std::string LibraryReading(const std::string& text) {
  try {
    return Typed(Json::parse(text));
  } catch (const Json::exception&) {
    return "refused";
  }
}

std::string Reading(const std::optional<Json>& value) { return value ? Typed(*value) : "refused"; }

// White space that takes a text past the size from which the fast parser reads it.
std::string PastThreshold(std::string text) { return text + std::string(kFastParseMinBytes, ' '); }

TEST(ParseBoundedTest, RefusesTooDeepAndOutOfRangeInput) {
  for (const auto& pad : {""s, std::string(kFastParseMinBytes, ' ')}) {
    EXPECT_TRUE(ParseBounded(" {\"a\":[1,2]} " + pad));
    EXPECT_FALSE(ParseBounded(std::string(600, '[') + std::string(600, ']') + pad));
    // brackets inside a string
    EXPECT_TRUE(ParseBounded("[\"" + std::string(600, '[') + "\"]" + pad));
    EXPECT_FALSE(ParseBounded("1e400" + pad));
    EXPECT_FALSE(ParseBounded("{\"a\":1} x" + pad));
    EXPECT_FALSE(ParseBounded(pad));
  }
}

TEST(ParseBoundedTest, ANulByteAnywhereMakesTheTextInvalid) {
  for (const std::string& text :
       {"{\"id\":1}\0{\"id\":2}"s, "{\"a\":1}\0"s, "\0{\"a\":1}"s, "[1,\0 2]"s, "\"a\0b\""s}) {
    EXPECT_FALSE(ParseBounded(text)) << DumpCompact(text);
    EXPECT_FALSE(ParseBounded(PastThreshold(text))) << DumpCompact(text);
  }
  // An escaped NUL inside a string is a character like any other.
  EXPECT_EQ(ParseBounded(R"("a\u0000b")"), Json("a\0b"s));
}

TEST(ParseBoundedTest, NestingIsCountedOutsideStringsWhateverTheEscapes) {
  struct Case {
    std::string text;
    bool within_two_levels;
  };
  const std::vector<Case> cases = {
      {R"([[1]])", true},
      {R"([[[1]]])", false},
      {R"(["\\", [1]])", true},       // the string ends after an escaped backslash
      {R"(["\"[[", [1]])", true},     // an escaped quote does not end it
      {R"(["\\\"[[[", [1]])", true},  // nor does one after an escaped backslash
      {R"(["\\", [[1]]])", false},    // the brackets after the string count
      {R"({"[": {"]]]": [1]}})", false},
  };
  for (const Case& c : cases) {
    for (const std::string& text : {c.text, PastThreshold(c.text)}) {
      EXPECT_EQ(ParseBounded(text, 2).has_value(), c.within_two_levels) << c.text;
    }
  }
}

// Short or long, ParseBounded reads a text exactly as the library alone does:
// the same values, the same kind of every number, refused or not alike.
TEST(ParseBoundedTest, EveryTextIsReadExactlyAsTheLibraryReadsIt) {
  const std::vector<std::string> texts = {
      // Integer kinds, signed zeros and the 64-bit edges.
      "0",
      "-0",
      "-0.0",
      "-0e0",
      "[0,-0,-0.0,0.0,-0]",
      R"({"a":-0,"b":-0.5,"c":-0e1})",
      "1",
      "-1",
      "9223372036854775807",
      "9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "123456789012345678901234567890",
      // Floats at the edges of the range, and written in every form.
      "1e400",
      "-1e400",
      "1e-400",
      "-1e-400",
      "4.9e-324",
      "2.2250738585072011e-308",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "1E2",
      "1e+2",
      "0.1",
      "[1.0,1e-7,1e21]",
      // Numbers the grammar refuses.
      "1.",
      "01",
      "-",
      "-01",
      ".5",
      "+1",
      "1e",
      "1e+",
      "00",
      "0x1",
      "NaN",
      "Infinity",
      // Escapes, surrogates (paired, lone, broken), raw control characters.
      R"("\ud800\udc00")",
      R"("\uD834\uDD1E")",
      R"("\udbff\udfff")",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\ud800\ud800")",
      R"("\ud800x")",
      R"(["\ud800\"])",
      R"("\u00e9")",
      R"("\u0000")",
      R"("\/\b\f\n\r\t\"\\")",
      R"("\x")",
      R"("\u12")",
      R"("\u12g4")",
      "\"a\x01\"",
      "\"\t\"",
      "\"a\x7f\"",
      "\"-0\"",
      // UTF-8: valid, truncated, overlong, an encoded surrogate.
      "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\"",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\xc3\xa9",
      // A byte order mark, and text around or after the value.
      "\xEF\xBB\xBF{}",
      "\xEF\xBB\xBF",
      " \xEF\xBB\xBF{}",
      "\xEF\xBB{}",
      "{} x",
      "{}{}",
      "1 2",
      "\f1",
      "\v1",
      "\r\n\t1\r\n\t",
      "",
      "  ",
      // Structure.
      "[1,]",
      R"({"a":1,})",
      R"({"a"})",
      "{1:2}",
      "[",
      "]",
      R"("abc)",
      "tru",
      "[truex]",
      "nul",
      "[nulll]",
      "[true,false,null]",
      R"({"":0})",
      // A repeated key keeps its last value, whatever the values are.
      R"({"a":1,"a":2})",
      R"({"a":{"b":1},"a":[2]})",
      R"({"b":1,"a":2,"b":3})",
      R"({"a":[1,{"c":2}],"a":{"d":3}})",
      // The deepest nesting accepted.
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
  };
  for (const std::string& text : texts) {
    const std::string expected = LibraryReading(text);
    EXPECT_EQ(Reading(ParseBounded(text)), expected) << DumpCompact(text);
    EXPECT_EQ(Reading(ParseBounded(PastThreshold(text))), expected) << DumpCompact(text);
  }
}

// A document like a large gateway answer, with every kind of value in it.
std::string GatewayLikeDocument(int rows) {
  std::string text = R"({"success":true,"data":{"count":)" + std::to_string(rows) + R"(,"rows":[)";
  for (int i = 0; i < rows; ++i) {
    if (i) text += ",";
    text += R"({"id":"doc-\u001e)" + std::to_string(i) + R"(","score":0.)" +
            std::to_string(i % 97) + R"(,"delta":)" + std::to_string(-i) + R"(,"big":)" +
            std::to_string(18446744073709551615u - i) + R"(,"ratio":)" + std::to_string(i) +
            R"(e-3,"text":"h\u00e9 \ud83d\ude00 \"q\" \\ )" + std::string(200, 'x') +
            R"(","tags":["a",null,true,false,[]],"meta":{}})";
  }
  return text + "]}}";
}

TEST(ParseBoundedTest, ALargeDocumentIsReadByTheFastParserAlikeWithOrWithoutSpareCapacity) {
  const std::string text = GatewayLikeDocument(500);
  ASSERT_GE(text.size(), kFastParseMinBytes);
  const std::string expected = LibraryReading(text);

  // The fast parser reads it itself (no refusal that would hide behind the library).
  EXPECT_EQ(Reading(ParseFast(text, /*padded=*/false)), expected);

  std::string exact = text;
  exact.shrink_to_fit();
  std::string spare;
  spare.reserve(text.size() + kFastParsePaddingBytes);
  spare = text;
  ASSERT_GE(spare.capacity() - spare.size(), kFastParsePaddingBytes);
  EXPECT_EQ(Reading(ParseBounded(exact)), expected);
  EXPECT_EQ(Reading(ParseBounded(spare)), expected);
  EXPECT_EQ(Reading(ParseBounded(std::string_view(text))), expected);
}

// Short texts go through the parser each thread keeps, long ones through one
// of their own; texts on both sides of the bound, in turn on one thread, are
// each read as the library reads them.
TEST(ParseBoundedTest, TextsOnEitherSideOfTheKeptParsersBoundAreReadAlike) {
  for (const int rows : {1, 150, 500, 2, 150}) {
    const std::string text = GatewayLikeDocument(rows);
    SCOPED_TRACE(text.size());
    const std::string expected = LibraryReading(text);
    EXPECT_EQ(Reading(ParseFast(text, /*padded=*/false)), expected);
    std::string spare;
    spare.reserve(text.size() + kFastParsePaddingBytes);
    spare = text;
    EXPECT_EQ(Reading(ParseBounded(spare)), expected);
  }
  EXPECT_LT(GatewayLikeDocument(150).size(), kKeptParserBytes);
  EXPECT_GT(GatewayLikeDocument(500).size(), kKeptParserBytes);
}

}  // namespace
}  // namespace tarnwick::util
