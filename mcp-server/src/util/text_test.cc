#include "util/text.h"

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

TEST(DecodeBodyTextTest, ReplacesInvalidUtf8AndConvertsLatin1) {
  EXPECT_EQ(DecodeBodyText("a\xFF"
                           "b",
                           "application/json"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(DecodeBodyText("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
}

TEST(DecodeBodyTextTest, MapsTheWindows1252RangeThroughItsTable) {
  struct Case {
    std::string bytes, content_type, text;
  } cases[] = {
      // Euro, smart quotes, trade mark, Y diaeresis; Latin-1 above 0x9F is shared.
      {"\x80 \x93q\x94 \x99\x9F\xE9", "text/html; charset=windows-1252",
       "\u20AC \u201Cq\u201D \u2122\u0178\u00E9"},
      {"\x80", "text/plain; charset=\"CP1252\"", "\u20AC"},
      // The five bytes the table leaves undefined are undecodable.
      {"\x81\x8D\x8F\x90\x9D", "text/plain; charset=windows-1252",
       "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      // Latin-1 keeps its C1 control characters.
      {"\x80", "text/plain; charset=iso-8859-1", "\u0080"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBodyText(c.bytes, c.content_type), c.text) << c.bytes;
}

}  // namespace
}  // namespace tarnwick
