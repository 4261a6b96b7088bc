#include "util/json.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(ParseBoundedTest, RefusesTooDeepAndOutOfRangeInput) {
  EXPECT_TRUE(ParseBounded(" {\"a\":[1,2]} "));
  EXPECT_FALSE(ParseBounded(std::string(600, '[') + std::string(600, ']')));
  EXPECT_TRUE(ParseBounded("[\"" + std::string(600, '[') + "\"]"));  // brackets inside a string
  EXPECT_FALSE(ParseBounded("1e400"));
  EXPECT_FALSE(ParseBounded("{\"a\":1} x"));
  EXPECT_FALSE(ParseBounded(""));
}

TEST(ParseBoundedTest, ANulByteAnywhereMakesTheTextInvalid) {
  using namespace std::string_literals;
  for (const std::string& text :
       {"{\"id\":1}\0{\"id\":2}"s, "{\"a\":1}\0"s, "\0{\"a\":1}"s, "[1,\0 2]"s, "\"a\0b\""s}) {
    EXPECT_FALSE(ParseBounded(text)) << DumpCompact(text);
  }
  // An escaped NUL inside a string is a character like any other.
  EXPECT_EQ(ParseBounded(R"("a\u0000b")"), Json("a\0b"s));
}

}  // namespace
}  // namespace tarnwick
