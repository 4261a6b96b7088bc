// The TABLE endpoint of the local gateway against requests that would move a
// row away from its index entries, run for ever, outlive their client or the
// gateway, or cost more memory than they are worth; and against a new user's
// first calls. Whole program: the gateway binary over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "json_text.h"
#include "raw_connection.h"
#include "scoped_temp_dir.h"

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kKey[] = "table-limits-key";

// A condition whose recursive part never ends: it runs until stopped.
constexpr char kEndless[] =
    "seq IN (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
    "SELECT i FROM n WHERE i < 0)";

class TableLimitsTest : public ::testing::Test {
 protected:
  // Call it once in a test. A second call would start the new gateway before the old one is
  // destroyed, with both on the same data directory.
  void Start(const std::vector<std::string>& extra_args = {}) {
    gateway_ = std::make_unique<GatewayProcess>(dir_.path() / "data", kKey, extra_args);
  }

  // Status stays 0 when no HTTP response arrived, so a check for 200 or 400 fails in that case
  // too.
  struct Answer {
    int status = 0;
    Json body;
  };
  // Each call uses a client of its own. The 60 s read time-out is longer than the gateway's
  // default query limit of 30 s, so a query stopped by that limit is still answered before the
  // client gives up.
  Answer Post(const std::string& path, const Json& body, int read_timeout_s = 60) {
    httplib::Client client(gateway_->base_url());
    client.set_read_timeout(read_timeout_s);
    auto r = client.Post(path, {{"api-key", kKey}}, body.dump(), "application/json");
    if (!r) {
      ADD_FAILURE() << path << ": " << httplib::to_string(r.error());
      return {};
    }
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so the test
    // can still report the status.
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  // Both vector columns are filled from the text column, and Search queries them under the same
  // names, so the two must be changed together.
  Answer Insert(const Json& rows) {
    return Post("/v2/data/embedding",
                {{"data", rows},
                 {"embedding_source", "text"},
                 {"embedding_config",
                  {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
                   {{"embedding_type", "sparse"}, {"embedding_target", "sparse_vector"}}}}});
  }
  // Any mode but sparse gets the dense part and any mode but dense gets the sparse part, so hybrid
  // gets both.
  static Json Search(const std::string& mode, const std::string& text) {
    Json request{{"search_mode", mode}, {"top_k", 3}};
    if (mode != "sparse") request["dense"] = {{"column", "dense_vector"}, {"text", {text}}};
    if (mode != "dense") request["sparse"] = {{"column", "sparse_vector"}, {"text", {text}}};
    return request;
  }

  // Declared before gateway_ and so destroyed after it: the process has ended before its data
  // directory is removed.
  ScopedTempDir dir_{"table-limits"};
  std::unique_ptr<GatewayProcess> gateway_;
};

TEST_F(TableLimitsTest, NoAliasOfTheRowKeyCanBeSetSoSearchKeepsFindingTheRightRow) {
  Start();
  ASSERT_EQ(Insert(Json::array({{{"id", "c"}, {"text", "cherry blossom in spring"}, {"seq", 1}},
                                {{"id", "b"}, {"text", "a ripe banana for lunch"}, {"seq", 2}}}))
                .status,
            200);
  // SQLite takes rowid, oid and _rowid_, in any case, as names for a row's integer key. Setting
  // one would move the row while index entries kept the old number. The condition matches row c,
  // so a set that got through would hit the row searched for below.
  for (const char* set : {"rowid = 100", "oid = 3", "_rowid_ = 7", "ROWID = 5", "_row = 9"}) {
    const Answer answer =
        Post("/v2/data/update", {{"update_values", set}, {"update_condition", "seq = 1"}});
    EXPECT_EQ(answer.status, 400) << set;
    EXPECT_THAT(answer.body.dump(), HasSubstr("cannot be set")) << set;
  }
  const Answer found = Post("/v2/data/search", Search("sparse", "cherry blossom"));
  ASSERT_EQ(found.status, 200) << found.body.dump();
  EXPECT_EQ(found.body["data"]["results"][0]["id"], "c");
}

TEST_F(TableLimitsTest, AQueryIsStoppedAtTheTimeLimitAndWritesGoOn) {
  Start({"--statement-timeout", "1"});
  ASSERT_EQ(Insert(Json::array({{{"id", "a"}, {"text", "one"}, {"seq", 1}}})).status, 200);
  // The recursion counts up from 1 and the filter wants values below 0, so the subquery neither
  // yields a row nor ends. Only the 1 s limit can finish this delete.
  const Answer stopped = Post("/v2/data/delete", {{"delete_condition", kEndless}});
  EXPECT_EQ(stopped.status, 400);
  EXPECT_THAT(stopped.body["error"].get<std::string>(),
              HasSubstr("stopped after the query time limit of 1 s"));
  // Succeeds only if the stopped delete has let go of the write lock.
  EXPECT_EQ(Insert(Json::array({{{"id", "b"}, {"text", "two"}, {"seq", 2}}})).status, 200);
  const Answer count = Post("/v2/data/scan", {{"limit", 0}});
  // Rows a and b are both there, so the stopped delete removed nothing.
  EXPECT_EQ(count.body["data"]["total_count"], 2);
}

TEST_F(TableLimitsTest, AQueryStopsWhenItsClientHangsUp) {
  Start();  // the default limit, 30 s, would hold the write lock far longer
  ASSERT_EQ(Insert(Json::array({{{"id", "a"}, {"text", "one"}, {"seq", 1}}})).status, 200);
  {
    // A raw socket can be closed without waiting for the answer, which a blocking client call
    // would do. Content-Length has to equal the body size, or the gateway would not see a complete
    // request.
    const std::string body = Json{{"delete_condition", kEndless}}.dump();
    RawConnection raw(gateway_->port());
    raw.Send("POST /v2/data/delete HTTP/1.1\r\nHost: 127.0.0.1\r\napi-key: " + std::string(kKey) +
             "\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
    // Gives the delete time to start, so that the hang-up meets a running query and not one still
    // to be read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }  // hangs up with the delete holding the write lock
  // Waiting out the limit would take 30 s; the write goes through well before.
  EXPECT_EQ(Insert(Json::array({{{"id", "b"}, {"text", "two"}, {"seq", 2}}})).status, 200);
  // A client that goes away is an ordinary event and must not be logged as an error.
  EXPECT_THAT(gateway_->Stderr(), Not(HasSubstr("ERROR")));
}

TEST_F(TableLimitsTest, SigtermEndsTheGatewayWhileAQueryRuns) {
  Start();
  ASSERT_EQ(Insert(Json::array({{{"id", "a"}, {"text", "one"}, {"seq", 1}}})).status, 200);
  // The scan runs on its own thread because the call blocks until the gateway answers or goes
  // away. Its result is ignored, since the shutdown may cut the connection.
  std::thread scan([&] {
    httplib::Client client(gateway_->base_url());
    client.set_read_timeout(60);
    client.Post("/v2/data/scan", {{"api-key", kKey}}, Json{{"filter", kEndless}}.dump(),
                "application/json");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 10 s allowed are shorter than the default query limit of 30 s, so a gateway that waited
  // for the scan to reach its limit would give -1. Death by the signal itself would give 128 + 15
  // = 143; 0 means an orderly exit.
  EXPECT_EQ(gateway_->Stop(SIGTERM, std::chrono::seconds(10)), 0);
  scan.join();
}

TEST_F(TableLimitsTest, OneRequestCannotTakeMemoryWithoutBound) {
  Start();
  ASSERT_EQ(Insert(Json::array({{{"id", "a"}, {"text", "one"}, {"seq", 1}}})).status, 200);
  // A few characters of projection ask SQLite for a value of 100,000,000 zero bytes, so the size
  // of the request says nothing about its cost.
  const Answer blob =
      Post("/v2/data/scan", {{"projection", "zeroblob(100000000) AS z"}, {"limit", 1}});
  EXPECT_EQ(blob.status, 400);
  EXPECT_THAT(blob.body.dump(), HasSubstr("larger than the length limit"));
  std::string words;
  // w0 to w1999 are 2000 different words, well over the limit of 1024; repeated words would not
  // test a limit on distinct ones.
  for (int i = 0; i < 2000; ++i) words += "w" + std::to_string(i) + " ";
  const Answer wordy = Post("/v2/data/search", Search("sparse", words));
  EXPECT_EQ(wordy.status, 400);
  EXPECT_THAT(wordy.body.dump(), HasSubstr("more than 1024 distinct words"));
}

TEST_F(TableLimitsTest, ANewUserFindsTheDefaultsInPlace) {
  Start();
  // Nothing has been inserted yet, and a search must still answer with an empty list, not an error
  // about a missing table or column.
  for (const char* mode : {"dense", "sparse", "hybrid"}) {
    const Answer empty = Post("/v2/data/search", Search(mode, "anything"));
    EXPECT_EQ(empty.status, 200) << mode << ": " << empty.body.dump();
    EXPECT_EQ(empty.body["data"]["results"], Json::array()) << mode;
  }
  ASSERT_EQ(Insert(Json::array({{{"id", "a"}, {"text", "only an id and a text"}}})).status, 200);
  const Answer scan = Post("/v2/data/scan", {{"projection", "id, text, metadata"}});
  ASSERT_EQ(scan.status, 200) << scan.body.dump();
  // The row was inserted without metadata, yet the column can be named in a projection and reads
  // as null.
  EXPECT_EQ(scan.body["data"]["results"][0]["metadata"], nullptr);
  for (const char* mode : {"dense", "sparse", "hybrid"}) {
    // The text has only spaces and dots, no word to search for. It is refused in each mode, even
    // with a row in the table.
    const Answer blank = Post("/v2/data/search", Search(mode, " ... "));
    EXPECT_EQ(blank.status, 400) << mode;
  }
  // SQLite column names ignore case, so Zed and zed would be the same column with two values.
  const Answer twins = Insert(Json::array({{{"text", "x"}, {"Zed", 1}, {"zed", 2}}}));
  EXPECT_EQ(twins.status, 400);
  EXPECT_THAT(twins.body.dump(), HasSubstr("differs only in case"));
}

TEST_F(TableLimitsTest, ScansKeepValueTypesWhileInsertsAddColumns) {
  Start();
  std::atomic<bool> done{false};
  std::atomic<int> mistyped{0};
  // Scans run without pause while the inserts below change the table's columns, to catch a scan
  // that reads a new column without knowing its type.
  std::thread reader([&] {
    httplib::Client client(gateway_->base_url());
    while (!done) {
      auto r =
          client.Post("/v2/data/scan", {{"api-key", kKey}}, R"({"limit":0})", "application/json");
      if (!r) continue;
      const Json body = Json::parse(r->body, nullptr, false);
      // Scans that fail or return no data are skipped; this test judges only the types of values
      // that do come back.
      if (!body.contains("data")) continue;
      for (const Json& row : body["data"]["results"]) {
        for (const auto& [key, value] : row.items()) {
          // Null is allowed because a row has no value in columns added for other rows: row 0 has
          // none in obj1. Anything else must keep its inserted type, so an object returned as text
          // or a boolean returned as 1 is counted.
          if (key.rfind("obj", 0) == 0 && !value.is_null() && !value.is_object()) ++mistyped;
          if (key.rfind("flag", 0) == 0 && !value.is_null() && !value.is_boolean()) ++mistyped;
        }
      }
    }
  });
  for (int i = 0; i < 100; ++i) {
    // Each round brings two new column names, such as obj7 and flag7, so the table's columns
    // change 100 times under the reader.
    ASSERT_EQ(Insert(Json::array({{{"text", "row " + std::to_string(i)},
                                   {"obj" + std::to_string(i), {{"n", i}}},
                                   {"flag" + std::to_string(i), true}}}))
                  .status,
              200);
  }
  // Must come before the join, as the reader loops until it sees this flag.
  done = true;
  reader.join();
  EXPECT_EQ(mistyped.load(), 0);
}

}  // namespace
}  // namespace tarnwick::testing
