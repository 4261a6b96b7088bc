/*
 * Pins how a bulk delete's answer is read and what the payloads look like. The first test feeds
 * JSON bodies through ReadDeleteObjectsKeys; the others call the builders directly, often with
 * both results and an error, to see which members are blanked and which survive.
 */
#include "tools/storage/storage_payloads.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::tools {
namespace {

TEST(ReadDeleteObjectsKeysTest, ReportedListsAndTheFallBack) {
  struct Case {
    const char* body;
    std::vector<std::string> requested;
    std::vector<std::string> deleted, failed;
  };
  // The first body mixes a nested list of strings with a list of objects, whose keys are read from
  // object_key. An empty "deleted" list counts as nothing reported, so the last case falls back to
  // the request.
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
  EXPECT_GT(ok["timestamp"].get<double>(), 1.6e9);  // seconds, not milliseconds
  // The same moment in milliseconds would be above 1.6e12 and fail this bound.
  EXPECT_LT(ok["timestamp"].get<double>(), 1.0e11);
  EXPECT_EQ(ok["success"], true);
  EXPECT_TRUE(ok["error"].is_null());
  EXPECT_EQ(ok["total_count"], 1);

  // A match is passed along with the error to show that the builder itself drops it.
  const Json failed =
      BuildStorageSearchPayload(start, "", {Json{{"key", "a"}}}, "pattern must not be empty");
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["error"], "pattern must not be empty");
  EXPECT_EQ(failed["matches"], Json::array());
  EXPECT_EQ(failed["total_count"], 0);
  EXPECT_EQ(failed["pattern"], "");

  EXPECT_EQ(BuildObjectInfoPayload(start, "k", Json{{"key", "k"}}, "nope")["metadata"],
            Json::object());
  // Two spaces are expected: one ends the fixed text and the other begins the key.
  EXPECT_EQ(BuildDeleteObjectPayload(start, " k", std::nullopt)["message"], "객체 삭제 성공:  k");
  EXPECT_EQ(BuildDeleteObjectPayload(start, "k", "boom")["message"], "");

  const Json download = BuildDownloadPayload(start, "k", "f.txt", 10, "boom");
  EXPECT_EQ(download["saved_filename"], "");
  EXPECT_EQ(download["file_size"], 0);
  const Json upload = BuildUploadPayload(start, "k", "업로드 성공: a -> k", 10, std::nullopt);
  EXPECT_EQ(upload["message"], "업로드 성공: a -> k");
  EXPECT_EQ(upload["file_size"], 10);
}

TEST(StoragePayloadTest, DeleteObjectsCountsAndRawResult) {
  const auto start = Clock::now();
  // The empty outcome stands for a call refused before any request, so there is no raw_result. The
  // count is still 2 keys plus 1 prefix.
  const Json early = BuildDeleteObjectsPayload(start, {"a", "b"}, {"p/"}, {},
                                               "Provide at least one of object_keys or path");
  EXPECT_EQ(early["requested_count"], 3);
  EXPECT_FALSE(early.contains("raw_result"));
  EXPECT_EQ(early["deleted_keys"], Json::array());
  EXPECT_EQ(early["object_keys"], Json::array({"a", "b"}));

  // Here the server did answer, so its body is kept even though the operation failed.
  DeleteObjectsOutcome outcome{{"a"}, {"b"}, Json{{"success", false}}};
  const Json late = BuildDeleteObjectsPayload(start, {"a", "b"}, {}, outcome, "denied");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(late["raw_result"], (Json{{"success", false}}));
  EXPECT_EQ(late["deleted_keys"], Json::array());  // cleared on failure
  EXPECT_EQ(late["path"], Json::array());
}

}  // namespace
}  // namespace tarnwick::tools
