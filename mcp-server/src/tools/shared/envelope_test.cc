/*
 * Pins down the envelope helpers with small tables of inputs and expected results. The cases
 * concentrate on the borders: a `success` that is not a boolean, bodies that do not parse, blank
 * or wrongly typed messages, and template values that contain braces themselves.
 */
#include "tools/shared/envelope.h"

#include <gtest/gtest.h>

namespace tarnwick::tools {
namespace {

TEST(ToCallToolResultTest, ErrorFlagFollowsBooleanSuccessOnly) {
  struct Case {
    Json payload;
    bool is_error;
  } cases[] = {
      {Json{{"success", false}}, true},    {Json{{"success", true}}, false},
      {Json{{"success", "false"}}, false}, {Json{{"other", 1}}, false},
      {Json::array({1, 2}), false},
  };
  for (const auto& c : cases) {
    // The case is const, so the payload is copied into the call and c.payload stays intact for the
    // comparison below.
    mcp::CallToolResult result = to_calltool_result(c.payload);
    EXPECT_EQ(result.is_error, c.is_error) << c.payload;
    EXPECT_EQ(result.payload, c.payload);
  }
}

TEST(ParseJsonOrRawTest, KeepsAnyJsonAndWrapsTheRest) {
  EXPECT_EQ(parse_json_or_raw(" [1, 2] "), Json::array({1, 2}));
  EXPECT_EQ(parse_json_or_raw("\"s\""), Json("s"));
  EXPECT_EQ(parse_json_or_raw("<html>oops</html>"), Json({{"raw", "<html>oops</html>"}}));
  EXPECT_EQ(parse_json_or_raw(""), Json({{"raw", ""}}));
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Balanced brackets make this well-formed JSON, so it is the nesting depth that sends it down
  // the raw path.
  EXPECT_EQ(parse_json_or_raw(deep), Json({{"raw", deep}}));
  // Text after the document, a NUL byte included, is part of the body.
  const std::string trailing("{\"success\":true}\0garbage", 24);
  // The length 24 counts 16 characters of JSON, the NUL and 7 of "garbage"; without it the string
  // would end at the NUL and parse.
  EXPECT_EQ(parse_json_or_raw(trailing), Json({{"raw", trailing}}));
}

TEST(ExtractApiErrorMessageTest, FirstNonBlankTextWins) {
  struct Case {
    const char* body;
    std::optional<std::string> message;
  } cases[] = {
      {R"({"error":{"message":"nested"},"message":"top"})", "nested"},
      {R"({"error":"  plain  ","message":"top"})", "plain"},
      {R"({"error":"   ","message":"top"})", "top"},
      {R"({"error":{"code":1},"detail":" d "})", "d"},
      {R"({"error":null,"message":5,"detail":"d"})", "d"},
      {R"({"message":5})", std::nullopt},
      {R"([{"message":"x"}])", std::nullopt},
      {R"({"raw":"<html>"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_api_error_message(Json::parse(c.body)), c.message) << c.body;
  }
}

TEST(FillTemplateTest, FillsPlaceholdersInOrder) {
  // The second value brings its own `{}`, which must survive unfilled.
  EXPECT_EQ(FillTemplate("Scan API error ({}): {}", {"502", "a {} b"}),
            "Scan API error (502): a {} b");
  EXPECT_EQ(FillTemplate("no placeholder", {"x"}), "no placeholder");
}

}  // namespace
}  // namespace tarnwick::tools
