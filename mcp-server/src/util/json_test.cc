#include "util/json.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(TrimTest, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\fx\x0B", "x"},
      {"\xC2\xA0\xE3\x80\x80text\xE2\x80\xA8", "text"},  // NBSP, ideographic space, LS
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xEA\xB0\x80", "\xEA\xB0\x80"},  // Hangul stays
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.out) << c.in;
}

TEST(ParseBoundedTest, RefusesTooDeepAndOutOfRangeInput) {
  EXPECT_TRUE(ParseBounded(" {\"a\":[1,2]} "));
  EXPECT_FALSE(ParseBounded(std::string(600, '[') + std::string(600, ']')));
  EXPECT_TRUE(ParseBounded("[\"" + std::string(600, '[') + "\"]"));  // brackets inside a string
  EXPECT_FALSE(ParseBounded("1e400"));
  EXPECT_FALSE(ParseBounded("{\"a\":1} x"));
  EXPECT_FALSE(ParseBounded(""));
}

TEST(DecodeBodyTextTest, ReplacesInvalidUtf8AndConvertsLatin1) {
  EXPECT_EQ(DecodeBodyText("a\xFF"
                           "b",
                           "application/json"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(DecodeBodyText("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace tarnwick
