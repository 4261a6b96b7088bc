/*
 * Checks the table read tools at two levels. The first two tests feed literal JSON to the shared
 * count and row extractors; the others register the tools against a ScriptedClient, call them by
 * name and inspect both the structured result and the requests the client recorded.
 */
#include "tools/table_read/table_read.h"

#include <gtest/gtest.h>

#include "scripted_client.h"
#include "tools/shared/table_payloads.h"

namespace tarnwick::tools {
namespace {

TEST(ExtractCountTest, FirstUsablePathWins) {
  // The same paths, in the same order, that scan_data passes for its total.
  const std::initializer_list<std::string_view> scan_paths = {"data.total_count", "total_count",
                                                              "data.count", "count"};
  // Numeric strings count after trimming, with an optional sign. An unusable value does not end
  // the search: "4x" is passed over and the later "+7" gives 7. Zero is a found count, not a
  // missing one.
  struct Case {
    const char* answer;
    std::optional<std::int64_t> count;
  } cases[] = {
      {R"({"data":{"total_count":5},"count":9})", 5},
      {R"({"data":{"total_count":" 42 "}})", 42},
      {R"({"data":{"total_count":42.0},"total_count":3})", 3},  // floats are skipped
      {R"({"data":{"total_count":"4x"},"count":"+7"})", 7},
      {R"({"total_count":"-9223372036854775808"})", INT64_MIN},
      {R"({"total_count":"9223372036854775808","count":1})", 1},  // out of range
      {R"({"total_count":18446744073709551615,"count":2})", 2},   // unsigned above int64
      {R"({"total_count":"","count":"   "})", std::nullopt},
      {R"({"data":[1],"count":null})", std::nullopt},
      {R"({"data":{"count":0}})", 0},
      {R"({"total_count":"1 2"})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_count(Json::parse(c.answer), scan_paths), c.count) << c.answer;
}

TEST(ExtractScanRowsTest, FindsRowsInEachShape) {
  // The expected rows show the precedence: data.data, then data.results, then top-level results.
  // An empty data.data list still ends the search, while an object there is skipped. When its
  // first element is a list, only that first batch is returned; [{"id":1},[2]] starts with an
  // object and stays whole.
  struct Case {
    const char* answer;
    const char* rows;
  } cases[] = {
      {R"({"data":{"data":[[{"id":1},{"id":2}],[{"id":3}]]}})", R"([{"id":1},{"id":2}])"},
      {R"({"data":{"data":[{"id":1},[2]]}})", R"([{"id":1},[2]])"},
      {R"({"data":{"data":[],"results":[1]},"results":[2]})", "[]"},
      {R"({"data":{"data":{},"results":[1]}})", "[1]"},
      {R"({"data":{"rows":[1]},"results":[2,3]})", "[2,3]"},
      {R"({"data":"x"})", "[]"},
      {R"([1,2])", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(extract_scan_rows(Json::parse(c.answer))), Json::parse(c.rows)) << c.answer;
    // Parsed afresh because TakeScanRows moves the rows out of the document it is given.
    Json answer = Json::parse(c.answer);
    EXPECT_EQ(TakeScanRows(answer), Json::parse(c.rows)) << c.answer;
  }
}

using testing::ScriptedClient;

// Runs one tool through a registry of its own and returns just the structured part of the result.
// Passing the same client again lets its request log grow across calls.
Json Call(std::shared_ptr<client::TarnwickClient> table, const std::string& tool,
          const Json& arguments = Json::object()) {
  mcp::ToolRegistry registry;
  RegisterTableReadTools(registry, std::move(table));
  return testing::CallTool(registry, tool, arguments)["structuredContent"];
}

// One scripted answer serves all three tools, since each reads different members of "data".
TEST(TableReadToolTest, EachToolSendsItsRequestAndReadsItsAnswer) {
  auto client = std::make_shared<ScriptedClient>(ScriptedClient::Answer(
      200,
      R"({"data":{"fields":[1],"indexed_row_count":"7","data":[{"id":1}],"metrics":{"ms":2}}})"));

  Json schema = Call(client, "get_schema");
  EXPECT_EQ(schema["schema"]["fields"], Json::array({1}));
  EXPECT_EQ(schema["api_status_code"], 200);
  EXPECT_EQ(schema["tool"], "get_schema");

  Json count = Call(client, "get_indexed_count");
  EXPECT_EQ(count["indexed_count"], 7);

  Json scan =
      Call(client, "scan_data", {{"filter", "id = 1"}, {"limit", 5}, {"include_metrics", true}});
  EXPECT_EQ(scan["rows"], Json::parse(R"([{"id":1}])"));
  EXPECT_EQ(scan["total_count"], 1);  // no count in the answer: the rows are counted
  EXPECT_EQ(scan["metrics"], Json({{"ms", 2}}));
  // The echo carries the default projection although the caller gave none, and the flag as a
  // boolean; the query checked below has it as text.
  EXPECT_EQ(scan["debug_info"]["request_payload"],
            Json::parse(R"({"body":{"filter":"id = 1","limit":5,"projection":"id, text, metadata"},
                            "include_metrics":true})"));

  // Fatal on mismatch, because the indexing below needs exactly three recorded requests, in call
  // order.
  ASSERT_EQ(client->requests().size(), 3u);
  EXPECT_EQ(client->requests()[0].method, "GET");
  EXPECT_EQ(client->requests()[0].path, "/v2/data/schema");
  EXPECT_EQ(client->requests()[1].path, "/v2/data/indexed-row-count");
  EXPECT_EQ(client->requests()[2].method, "POST");
  EXPECT_EQ(client->requests()[2].path, "/v2/data/scan");
  EXPECT_EQ(client->requests()[2].query,
            (std::vector<std::pair<std::string, std::string>>{{"include_metrics", "true"}}));
}

// Covers the three ways a call can fail: an HTTP error status fills the two-part template, a
// request that got no answer fills the one-part template, and a 200 with "success":false reports
// its "detail" text without a template.
TEST(TableReadToolTest, FailuresUseEachToolsTemplates) {
  struct Case {
    const char* tool;
    client::HttpResult answer;
    std::string error;
  };
  client::HttpFailure refused{"refused", false, std::nullopt};
  const Case cases[] = {
      {"get_schema", ScriptedClient::Answer(503, "down"), "Schema API error (503): down"},
      {"get_indexed_count", tl::unexpected(refused), "Indexed count request failed: refused"},
      {"scan_data", ScriptedClient::Answer(200, R"({"success":false,"detail":"no"})"), "no"},
  };
  for (const auto& c : cases) {
    Json payload = Call(std::make_shared<ScriptedClient>(c.answer), c.tool);
    EXPECT_EQ(payload["success"], false) << c.tool;
    EXPECT_EQ(payload["error"], c.error) << c.tool;
  }
}

}  // namespace
}  // namespace tarnwick::tools
