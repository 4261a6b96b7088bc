/*
 * Checks how storage answers are judged and turned into tool payloads, with no network involved.
 * Answer and Failure build HTTP results by hand, and JudgeStorageAnswer sorts them into accepted
 * answers and errors. Further tests feed parsed bodies to ReadDeleteObjectsKeys and call the
 * payload builders directly, mainly to pin what a payload still holds once an error is given.
 */
#include "tools/storage_payloads.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::tools {
namespace {

// The first text is filled with a transport error, the second with the status and the body. A body
// that breaks off after the status arrived uses neither and gets a fixed "Failed to read response
// body" prefix.
const AnswerTemplates kList{"List request failed: {}", "List API error ({}): {}"};

client::HttpResult Answer(std::uint16_t status, std::string body,
                          std::string content_type = "application/json") {
  client::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

// Without a status the request got no answer at all; with one, the answer began but its body could
// not be read.
client::HttpResult Failure(std::string message,
                           std::optional<std::uint16_t> status = std::nullopt) {
  return tl::make_unexpected(client::HttpFailure{std::move(message), false, status});
}

TEST(JudgeStorageAnswerTest, FailureMessages) {
  struct Case {
    const char* label;
    client::HttpResult result;
    std::string message;
    std::optional<std::uint16_t> status;
    // Whether the error should carry a parsed body, which is so only when a complete answer
    // arrived.
    bool body_read;
  };
  // The rows also fix which text wins. An error message inside the body replaces the template, is
  // trimmed ("  denied  " gives "denied"), and a nested error.message beats the outer message.
  // Bodies without such a text, such as HTML or an empty one, go into the template as they are.
  const Case cases[] = {
      {"send failure", Failure("Couldn't connect to server"),
       "List request failed: Couldn't connect to server", std::nullopt, false},
      {"body broke", Failure("Transferred a partial file", 200),
       "Failed to read response body: Transferred a partial file", 200, false},
      {"500 empty", Answer(500, ""), "List API error (500): ", 500, true},
      {"502 html", Answer(502, "<h1>bad</h1>", "text/html"), "List API error (502): <h1>bad</h1>",
       502, true},
      {"200 success false", Answer(200, R"({"success": false, "message": "  denied  "})"), "denied",
       200, true},
      {"404 detail", Answer(404, R"({"detail": "gone"})"), "gone", 404, true},
      {"nested error", Answer(400, R"({"error": {"message": "inner"}, "message": "outer"})"),
       "inner", 400, true},
  };
  for (const auto& c : cases) {
    auto judged = JudgeStorageAnswer(c.result, kList);
    ASSERT_FALSE(judged.has_value()) << c.label;
    EXPECT_EQ(judged.error().message, c.message) << c.label;
    EXPECT_EQ(judged.error().status, c.status) << c.label;
    EXPECT_EQ(judged.error().parsed.has_value(), c.body_read) << c.label;
  }
}

// A 2xx answer is refused only for a boolean false under "success", so unexpected shapes still
// pass.
TEST(JudgeStorageAnswerTest, AcceptedAnswers) {
  auto ok = JudgeStorageAnswer(Answer(200, R"({"success": true, "objects": []})"), kList);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->parsed["success"], true);
  // Not JSON, or JSON without an object: still a success; "success": "false" is no boolean.
  for (const char* body : {"plain text", "[1, 2]", R"({"success": "false"})"}) {
    auto judged = JudgeStorageAnswer(Answer(204, body), kList);
    ASSERT_TRUE(judged.has_value()) << body;
  }
  auto raw = JudgeStorageAnswer(Answer(200, "plain text"), kList);
  // Text that is not JSON is kept under "raw". The extra parentheses stop the macro from splitting
  // its arguments at the comma inside the braces.
  EXPECT_EQ(raw->parsed, (Json{{"raw", "plain text"}}));
}

// When the answer reports no key in either list, the requested keys count as deleted.
TEST(ReadDeleteObjectsKeysTest, ReportedListsAndTheFallBack) {
  struct Case {
    const char* body;
    std::vector<std::string> requested;
    std::vector<std::string> deleted, failed;
  };
  // Lists may sit under "data" or at the top level, and a failed entry may be an object with an
  // object_key. An empty "deleted" list reports nothing, so "k" in the last row is still taken as
  // deleted.
  const Case cases[] = {
      {R"({"data": {"deleted_keys": ["a"], "failed": [{"object_key": "b"}]}})",
       {"a", "b"},
       {"a"},
       {"b"}},
      {R"({"success_keys": ["s"]})", {"x"}, {"s"}, {}},
      {R"({"failed_keys": ["f"]})", {"x"}, {}, {"f"}},  // something reported: no fall-back
      {R"({"success": true})", {"k1", "k2"}, {"k1", "k2"}, {}},
      {R"({"success": true})", {}, {}, {}},  // only prefixes were requested
      {R"({"deleted": []})", {"k"}, {"k"}, {}},
  };
  for (const auto& c : cases) {
    auto [deleted, failed] = ReadDeleteObjectsKeys(Json::parse(c.body), c.requested);
    EXPECT_EQ(deleted, c.deleted) << c.body;
    EXPECT_EQ(failed, c.failed) << c.body;
  }
}

TEST(StoragePayloadTest, TimeFieldsAreFloatingPointAndFailuresClearResults) {
  const auto start = Clock::now();
  const Json ok = build_storage_list_payload(start, {Json{{"key", "a"}}}, std::nullopt);
  EXPECT_TRUE(ok["timestamp"].is_number_float());
  EXPECT_TRUE(ok["processing_time_ms"].is_number_float());
  // A clock in milliseconds would give more than 1.6e12 and break the upper bound below.
  EXPECT_GT(ok["timestamp"].get<double>(), 1.6e9);  // seconds, not milliseconds
  EXPECT_LT(ok["timestamp"].get<double>(), 1.0e11);
  EXPECT_EQ(ok["success"], true);
  EXPECT_TRUE(ok["error"].is_null());
  EXPECT_EQ(ok["total_count"], 1);

  // One match is passed in along with the error, and the payload must drop it and count 0.
  const Json failed =
      build_storage_search_payload(start, "", {Json{{"key", "a"}}}, "pattern must not be empty");
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["error"], "pattern must not be empty");
  EXPECT_EQ(failed["matches"], Json::array());
  EXPECT_EQ(failed["total_count"], 0);
  EXPECT_EQ(failed["pattern"], "");

  EXPECT_EQ(build_object_info_payload(start, "k", Json{{"key", "k"}}, "nope")["metadata"],
            Json::object());
  // The key " k" is not trimmed, hence the two spaces after the colon.
  EXPECT_EQ(build_delete_object_payload(start, " k", std::nullopt)["message"],
            "객체 삭제 성공:  k");
  EXPECT_EQ(build_delete_object_payload(start, "k", "boom")["message"], "");

  const Json download = build_download_payload(start, "k", "f.txt", 10, "boom");
  // The name and the size of 10 are passed in, but a failed download must not claim a saved file.
  EXPECT_EQ(download["saved_filename"], "");
  EXPECT_EQ(download["file_size"], 0);
  const Json upload = build_upload_payload(start, "k", "업로드 성공: a -> k", 10, std::nullopt);
  EXPECT_EQ(upload["message"], "업로드 성공: a -> k");
  EXPECT_EQ(upload["file_size"], 10);
}

TEST(StoragePayloadTest, DeleteObjectsCountsAndRawResult) {
  const auto start = Clock::now();
  const Json early = build_delete_objects_payload(start, {"a", "b"}, {"p/"}, {},
                                                  "Provide at least one of object_keys or path");
  // Two object keys plus one prefix make 3.
  EXPECT_EQ(early["requested_count"], 3);
  // The outcome is empty because no request was made, so the field is left out, not set to null.
  EXPECT_FALSE(early.contains("raw_result"));
  EXPECT_EQ(early["deleted_keys"], Json::array());
  EXPECT_EQ(early["object_keys"], Json::array({"a", "b"}));

  // The outcome holds deleted keys, failed keys and the raw answer, in that order.
  DeleteObjectsOutcome outcome{{"a"}, {"b"}, Json{{"success", false}}};
  const Json late = build_delete_objects_payload(start, {"a", "b"}, {}, outcome, "denied");
  // The raw answer survives the error although the key lists are cleared, so the caller can still
  // see what the gateway said.
  EXPECT_EQ(late["raw_result"], (Json{{"success", false}}));
  EXPECT_EQ(late["deleted_keys"], Json::array());  // cleared on failure
  EXPECT_EQ(late["path"], Json::array());
}

}  // namespace
}  // namespace tarnwick::tools
