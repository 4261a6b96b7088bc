/*
 * Checks the classification of gateway answers under three rules that differ in whether JSON is
 * required, whether `success` is consulted and whether a rejection has its own text. Two small
 * builders make a received response or a transport failure, so no network is involved. The failure
 * table compares kind, message, status and whether the parsed body was kept; the remaining tests
 * cover accepted answers and the parser's reasons.
 */
#include "tools/shared/gateway_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::tools {
namespace {

using Kind = GatewayFailure::Kind;

// The storage and table families: non-JSON kept raw, `success` consulted.
const AnswerRule kList{"List request failed: {}", "List API error ({}): {}"};
// The search family: JSON required, `success` not consulted.
const AnswerRule kSearch{.send_failure = "Search request failed: {}",
                         .api_error = "Search API error ({}): {}",
                         .json_required = true,
                         .consult_success = false};
// The adjacent-chunk scan: JSON required, its own text for `success: false`.
const AnswerRule kAdjacent{.send_failure = "Adjacent chunk scan request failed: {}",
                           .api_error = "Scan API error ({}): {}",
                           .json_required = true,
                           .rejected = "Scan API returned success=false"};

// The implicit conversion on return turns the response into the success side of the result.
client::HttpResult Answer(std::uint16_t status, std::string body,
                          std::string content_type = "application/json") {
  client::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

// Without a status this stands for a request that could not be sent; with one, for a body that
// broke after the status line.
client::HttpResult Failure(std::string message,
                           std::optional<std::uint16_t> status = std::nullopt) {
  return tl::make_unexpected(client::HttpFailure{std::move(message), false, status});
}

TEST(JudgeGatewayAnswerTest, Failures) {
  struct Case {
    const char* label;
    // A reference is enough because the rules are namespace-scope constants that outlive the
    // table.
    const AnswerRule& rule;
    client::HttpResult result;
    Kind kind;
    std::string message;
    std::optional<std::uint16_t> status;
    // True for error statuses and rejections, where the parsed body travels with the failure;
    // false for transport failures, which have none.
    bool body_kept;
  };
  const Case cases[] = {
      {"send failure", kList, Failure("Couldn't connect to server"), Kind::kSend,
       "List request failed: Couldn't connect to server", std::nullopt, false},
      {"body broke", kSearch, Failure("Transferred a partial file", 200), Kind::kBodyRead,
       "Failed to read response body: Transferred a partial file", 200, false},
      {"500 empty", kList, Answer(500, ""), Kind::kErrorStatus, "List API error (500): ", 500,
       true},
      {"502 html", kSearch, Answer(502, "<h1>bad</h1>", "text/html"), Kind::kErrorStatus,
       "Search API error (502): <h1>bad</h1>", 502, true},
      {"200 success false", kList, Answer(200, R"({"success": false, "message": "  denied  "})"),
       Kind::kRejected, "denied", 200, true},
      {"200 success false, no text", kList, Answer(200, R"({"success": false})"), Kind::kRejected,
       R"(List API error (200): {"success": false})", 200, true},
      {"adjacent success false", kAdjacent, Answer(200, R"({"success": false})"), Kind::kRejected,
       "Scan API returned success=false", 200, true},
      {"404 detail", kList, Answer(404, R"({"detail": "gone"})"), Kind::kErrorStatus, "gone", 404,
       true},
      {"nested error", kSearch, Answer(400, R"({"error": {"message": "inner"}, "message": "o"})"),
       Kind::kErrorStatus, "inner", 400, true},
  };
  for (const auto& c : cases) {
    // The cases are const, so the result is copied into the by-value parameter.
    auto judged = JudgeGatewayAnswer(c.result, c.rule);
    // ASSERT stops the test here, because reading error() from an accepted answer would be
    // invalid.
    ASSERT_FALSE(judged.has_value()) << c.label;
    EXPECT_EQ(judged.error().kind, c.kind) << c.label;
    EXPECT_EQ(judged.error().message, c.message) << c.label;
    EXPECT_EQ(judged.error().status, c.status) << c.label;
    EXPECT_EQ(judged.error().body.has_value(), c.body_kept) << c.label;
  }
}

TEST(JudgeGatewayAnswerTest, NonJsonBodyIsKeptRawOrRefusedByTheRule) {
  auto raw = JudgeGatewayAnswer(Answer(200, "plain text"), kList);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->body, (Json{{"raw", "plain text"}}));

  // The same status as above with a rule that requires JSON: the raw wrapper is not accepted in
  // its place.
  auto refused = JudgeGatewayAnswer(Answer(200, "{not json"), kSearch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::kNotJson);
  EXPECT_EQ(refused.error().status, 200);
  // rfind with position 0 can match just at the start, so this checks the prefix; the parser's own
  // words follow it.
  EXPECT_EQ(refused.error().message.rfind("Failed to parse response JSON: ", 0), 0u);
  EXPECT_NE(refused.error().message.find("parse error"), std::string::npos);
}

TEST(JudgeGatewayAnswerTest, AcceptedAnswers) {
  auto ok = JudgeGatewayAnswer(Answer(200, R"({"success": true, "objects": []})"), kList);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body["success"], true);
  // JSON without an object, or "success" that is no boolean: still a success.
  for (const char* body : {"[1, 2]", R"({"success": "false"})"}) {
    // 204 shows that the whole 2xx range counts as success, not 200 alone.
    EXPECT_TRUE(JudgeGatewayAnswer(Answer(204, body), kList).has_value()) << body;
  }
  // A family that does not consult `success` takes the answer as it is.
  auto search = JudgeGatewayAnswer(Answer(200, R"({"success": false, "results": []})"), kSearch);
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(search->body["success"], false);
}

TEST(DescribeJsonFailureTest, GivesTheParsersReason) {
  EXPECT_NE(DescribeJsonFailure("{not json").find("parse error"), std::string::npos);
  EXPECT_NE(DescribeJsonFailure("").find("parse error"), std::string::npos);
  // 1e400 is valid JSON grammar but too large for a double, and the reason must quote the
  // offending number.
  EXPECT_NE(DescribeJsonFailure("[1e400]").find("1e400"), std::string::npos);
  // The 600 brackets are also unclosed, so finding "nesting" shows that the depth bound stops the
  // parse before the end of the input is reached.
  EXPECT_NE(DescribeJsonFailure(std::string(600, '[')).find("nesting"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::tools
