#include "util/text.h"

#include <gtest/gtest.h>

namespace tarnwick::util {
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

// The checks read eight and 64 bytes at a time, so each fault is also placed
// at the edges of those words and blocks and after long ASCII runs.
TEST(Utf8Test, ValidTextIsKeptAndEachInvalidByteBecomesOneReplacement) {
  const std::string a7(7, 'a');
  const std::string a8(8, 'a');
  const std::string a20(20, 'a');
  const std::string a63(63, 'a');
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {a20, a20},
      {a7 + "\xC3\xA9" + a8, a7 + "\xC3\xA9" + a8},  // two-byte form across a word edge
      {a7 + "\xF0\x9F\x98\x80" + a7, a7 + "\xF0\x9F\x98\x80" + a7},        // U+1F600
      {"\xEA\xB0\x80\xEA\xB0\x81" + a8, "\xEA\xB0\x80\xEA\xB0\x81" + a8},  // Hangul
      {a7 + "\xFF" + a8, a7 + r + a8},
      {a8 + "\xFF", a8 + r},
      {a20 + "\x80\x80", a20 + r + r},      // stray continuation bytes
      {a8 + "\xE2\x82", a8 + r + r},        // truncated at the end
      {"\xE2\x82" + a8, r + r + a8},        // cut short by ASCII
      {"\xC0\xAF" + a7, r + r + a7},        // overlong '/'
      {"\xED\xA0\x80", r + r + r},          // surrogate U+D800
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xFF\xC3\xA9\xFF", r + "\xC3\xA9" + r},
      // Across the edges of 64-byte blocks and after long valid runs.
      {a63 + "\xE2\x82\xAC" + a63, a63 + "\xE2\x82\xAC" + a63},  // U+20AC
      {a63 + "\xE2\x82" + a20, a63 + r + r + a20},
      {a63 + a63 + "\xE0\x80\x80" + a8, a63 + a63 + r + r + r + a8},  // overlong 3-byte
      {a63 + a63 + a63 + "\xF0\x8F\xBF\xBF", a63 + a63 + a63 + r + r + r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8Lossy(c.in), c.out) << c.in;
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out) << c.in;
    EXPECT_EQ(DecodeBodyText(c.in, "application/json; charset=utf-8"), c.out) << c.in;
  }
}

TEST(DecodeBodyTextTest, ReplacesInvalidUtf8AndConvertsLatin1) {
  EXPECT_EQ(DecodeBodyText("a\xFF"
                           "b",
                           "application/json"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(DecodeBodyText("caf\xE9", "text/plain; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(DecodeBodyText("plain ascii text", "text/plain; charset=windows-1252"),
            "plain ascii text");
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
}  // namespace tarnwick::util
