/*
 * Checks the search tools at two levels. The first tests call the body builders, row finders and
 * payload builders directly with literal JSON and need no client. The later ones register the
 * tools and invoke them by name, with a `ScriptedClient` that returns a prepared answer or failure
 * and records the requests it gets. Most cases sit in tables whose entries name the rule they
 * hold, so a changed rule shows up as a failing entry.
 */
#include "tools/table_read/search.h"

#include <gtest/gtest.h>

#include "scripted_client.h"
#include "tools/table_read/chunk.h"

namespace tarnwick::tools {
namespace {

// A string rather than a char, so that `"d" + kSep` joins text; adding a char to a literal would
// move the pointer instead.
const std::string kSep(1, kChunkIdSeparator);

// Sets the query alone, so the other members keep their initialisers: hybrid mode, `top_k` 3,
// `ef_search` 150 and `rrf_k` 60.
SearchArgs Query(std::string query) {
  SearchArgs a;
  a.query = std::move(query);
  return a;
}

// The dumped text also fixes how numbers are written and how keys are ordered, which the
// comparison of Json values in the table further down does not show.
TEST(BuildSearchRequestTest, WritesTheModeSectionsAndFallbacks) {
  // The whole wire text for the default (hybrid) call: BM25 constants are
  // floats, integers are integers, keys sorted, the query untrimmed.
  EXPECT_EQ(
      util::DumpCompact(build_search_request(Query(" q "))),
      R"({"dense":{"column":"dense_vector","parameters":{"ef_search":150},"text":[" q "]},)"
      R"("fusion":{"parameters":{"k":60},"type":"rrf"},"projection":"id, text, metadata",)"
      R"("search_mode":"hybrid","sparse":{"column":"sparse_vector","parameters":{"b":0.75,"k":1.2},)"
      R"("text":[" q "]},"top_k":3})");

  struct Case {
    const char* name;
    SearchArgs args;
    Json expected;
  };
  // The `ef_search` of 0 would become 150 in a dense section; here it must leave no trace, because
  // sparse mode writes no such section.
  SearchArgs sparse = Query("q");
  sparse.search_mode = SearchMode::kSparse;
  sparse.top_k = 7;
  sparse.sparse_column = " sv ";
  sparse.ef_search = 0;
  // An empty column name is a present value, so the default must not replace it. The 50 is cut to
  // 20, the -4 turns into 150, and `rrf_k` 5 vanishes because dense mode has no fusion section.
  SearchArgs dense = Query("q");
  dense.search_mode = SearchMode::kDense;
  dense.top_k = 50;
  dense.dense_column = "";
  dense.ef_search = -4;
  dense.rrf_k = 5;
  // Negative `top_k` and `rrf_k` must fall back to 3 and 60, while the valid `ef_search` of 64 has
  // to survive next to them.
  SearchArgs hybrid = Query("q");
  hybrid.top_k = -5;
  hybrid.ef_search = 64;
  hybrid.rrf_k = -1;
  hybrid.projection = "  id  ";
  // Zero is on the fallback side of the `top_k` test, so 3 is expected and not 0.
  SearchArgs zero_top_k = Query("q");
  zero_top_k.search_mode = SearchMode::kDense;
  zero_top_k.top_k = 0;
  zero_top_k.projection = " \t ";
  zero_top_k.dense_column = "custom";
  // The upper boundary: 20 must pass unchanged, where the 50 above is cut down to it.
  SearchArgs twenty = Query("q");
  twenty.search_mode = SearchMode::kDense;
  twenty.top_k = 20;

  // In these literals a list of key and value pairs becomes an object, while {"q"} becomes an
  // array with one element.
  const Case cases[] = {
      {"sparse only, no ef_search anywhere, column untrimmed",
       sparse,
       {{"search_mode", "sparse"},
        {"top_k", 7},
        {"projection", "id, text, metadata"},
        {"sparse",
         {{"column", " sv "}, {"text", {"q"}}, {"parameters", {{"k", 1.2}, {"b", 0.75}}}}}}},
      {"dense only, top_k capped, empty column kept, ef_search fallback",
       dense,
       {{"search_mode", "dense"},
        {"top_k", 20},
        {"projection", "id, text, metadata"},
        {"dense", {{"column", ""}, {"text", {"q"}}, {"parameters", {{"ef_search", 150}}}}}}},
      {"hybrid with negative top_k and rrf_k, trimmed projection",
       hybrid,
       {{"search_mode", "hybrid"},
        {"top_k", 3},
        {"projection", "id"},
        {"dense",
         {{"column", "dense_vector"}, {"text", {"q"}}, {"parameters", {{"ef_search", 64}}}}},
        {"sparse",
         {{"column", "sparse_vector"}, {"text", {"q"}}, {"parameters", {{"k", 1.2}, {"b", 0.75}}}}},
        {"fusion", {{"type", "rrf"}, {"parameters", {{"k", 60}}}}}}},
      {"top_k zero and a blank projection",
       zero_top_k,
       {{"search_mode", "dense"},
        {"top_k", 3},
        {"projection", "id, text, metadata"},
        {"dense", {{"column", "custom"}, {"text", {"q"}}, {"parameters", {{"ef_search", 150}}}}}}},
      {"top_k at the cap",
       twenty,
       {{"search_mode", "dense"},
        {"top_k", 20},
        {"projection", "id, text, metadata"},
        {"dense",
         {{"column", "dense_vector"}, {"text", {"q"}}, {"parameters", {{"ef_search", 150}}}}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_search_request(c.args), c.expected) << c.name;
  }
}

// The second entry ends in a no-break space written as UTF-8 bytes, so trimming has to cover more
// than ASCII blanks. The entries with blank text on one side check that no empty condition or
// stray AND is left behind.
TEST(BuildSearchRequestTest, ComposesTheFilterCondition) {
  struct Case {
    std::optional<std::string> filter, metadata_filter;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, "O'Brien.pdf", "metadata LIKE '%O''Brien.pdf%'"},
      {"  year = 2024 ", " O'Brien.pdf\xC2\xA0",
       "(year = 2024) AND (metadata LIKE '%O''Brien.pdf%')"},
      {" name = 'x' ", std::nullopt, "name = 'x'"},  // the agent's SQL is not escaped
      {"a = 1", "  ", "a = 1"},
      {"\t", "50%_x", "metadata LIKE '%50%_x%'"},  // LIKE wildcards keep their meaning
      {" ", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SearchArgs a = Query("q");
    a.filter = c.filter;
    a.metadata_filter = c.metadata_filter;
    const Json body = build_search_request(a);
    if (c.expected) {
      // `value` gives null for a missing key, so an absent filter is reported as a mismatch
      // instead of throwing.
      EXPECT_EQ(body.value("filter", Json()), *c.expected) << c.filter.value_or("-");
    } else {
      // The key itself has to be missing; an empty string would not do.
      EXPECT_FALSE(body.contains("filter")) << body.dump();
    }
  }
}

// Writes no `chunk_sequence`, although `Sequences` reads that key from the parsed records. The
// search tests therefore also depend on `parse_result_row` deriving it from the identifier.
Json Row(const std::string& seq) { return Json{{"id", "d" + kSep + seq}, {"text", "t" + seq}}; }

std::vector<std::string> Sequences(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["chunk_sequence"].get<std::string>());
  return out;
}

// The sequence numbers show which list the rows came from. Row "9" is a decoy in the places that
// must not be reached, so it is never expected.
TEST(ExtractSearchResultsTest, FindsTheRowsByTheFirstMatchingShape) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    Json response;
    V expected;
  } cases[] = {
      {"first inner array of data.data only",
       {{"data", {{"data", {{Row("1"), Row("2")}, {Row("3")}}}, {"results", {Row("9")}}}}},
       V{"1", "2"}},
      {"empty data.data falls through to data.results",
       {{"data", {{"data", Json::array()}, {"results", {Row("4")}}}}},
       V{"4"}},
      {"flat data.data is passed over, down to the top-level results",
       {{"data", {{"data", {Row("5")}}}}, {"results", {Row("6")}}},
       V{"6"}},
      {"non-object rows are dropped, order kept",
       {{"results", {Row("7"), 3, "x", nullptr, Row("8")}}},
       V{"7", "8"}},
      {"an empty first inner array is still the match",
       {{"data", {{"data", {Json::array(), {Row("2")}}}, {"results", {Row("9")}}}}},
       V{}},
      {"an empty data.results is still the match",
       {{"data", {{"results", Json::array()}}}, {"results", {Row("9")}}},
       V{}},
      {"no rows anywhere", {{"data", {{"results", "nope"}}}, {"results", {{"a", 1}}}}, V{}},
      {"not an object", Json::array({Row("1")}), V{}},
  };
  // The two empty cases differ on purpose. An empty data.data has no first element that could be
  // an array, so the lookup goes on to data.results. In [[], [row 2]] the first element is an
  // array, so that empty array is the answer and row 2 is not considered.
  for (const auto& c : cases) {
    EXPECT_EQ(Sequences(extract_search_results(c.response)), c.expected) << c.name;
  }
}

TEST(AdjacentChunksTest, ScanBodyNamesBothNeighboursEscaped) {
  // The expected value is in parentheses because the preprocessor would otherwise split the macro
  // arguments at the commas between the braces.
  EXPECT_EQ(build_adjacent_scan_request("O'Neil" + kSep + "0150", "O'Neil" + kSep + "0152"),
            (Json{{"filter", "id = 'O''Neil" + kSep + "0150' OR id = 'O''Neil" + kSep + "0152'"},
                  {"limit", 2},
                  {"projection", "id, text, metadata"}}));
  // Without a previous identifier both the OR and the second row of the limit have to go.
  EXPECT_EQ(build_adjacent_scan_request(std::nullopt, "d" + kSep + "1"),
            (Json{{"filter", "id = 'd" + kSep + "1'"},
                  {"limit", 1},
                  {"projection", "id, text, metadata"}}));
}

TEST(AdjacentChunksTest, PicksNeighboursFromEveryRowShape) {
  // The wanted neighbours are "08" and "10". The last table entry also offers "8" and "010", equal
  // as numbers but not as text, so neither may match.
  const std::optional<std::string> prev = "d" + kSep + "08";
  const std::string next = "d" + kSep + "10";
  // In the nested entry just the first inner array is read, so row "08" in the second one stays
  // unfound. The entry with an empty data.data is where this finder parts from the search one: the
  // empty list is the match and the top-level results are not tried.
  struct Case {
    const char* name;
    Json response;
    std::optional<std::string> previous_text, next_text;
  } cases[] = {
      {"flat data.data is the row list",
       {{"data", {{"data", {Row("08"), Row("10")}}}}},
       "t08",
       "t10"},
      {"nested data.data", {{"data", {{"data", {{Row("10")}, {Row("08")}}}}}}, std::nullopt, "t10"},
      {"empty data.data means no rows even with results",
       {{"data", {{"data", Json::array()}}}, {"results", {Row("08")}}},
       std::nullopt,
       std::nullopt},
      {"an empty first inner array is still the match",
       {{"data", {{"data", {Json::array(), Row("08")}}, {"results", {Row("10")}}}}},
       std::nullopt,
       std::nullopt},
      {"data.results", {{"data", {{"results", {Row("08")}}}}}, "t08", std::nullopt},
      {"top-level results; the later duplicate wins; exact match only",
       {{"results",
         {Row("10"), Json{{"id", "d" + kSep + "10"}, {"text", "later"}}, Row("8"), Row("010"), 5,
          Json{{"text", "no id"}}}}},
       std::nullopt,
       "later"},
  };
  for (const auto& c : cases) {
    AdjacentChunks found = extract_adjacent_chunks(c.response, prev, next);
    // Compared by `text`, because the duplicates of "10" share their identifier and differ only
    // there: "t10" against "later".
    EXPECT_EQ(found.previous ? std::optional<std::string>((*found.previous)["text"]) : std::nullopt,
              c.previous_text)
        << c.name;
    EXPECT_EQ(found.next ? std::optional<std::string>((*found.next)["text"]) : std::nullopt,
              c.next_text)
        << c.name;
  }
  // Without a previous identifier nothing is taken as the previous chunk.
  EXPECT_FALSE(
      extract_adjacent_chunks(Json{{"results", {Row("08")}}}, std::nullopt, next).previous);
}

TEST(SearchPayloadTest, TrimsTheErrorAndLeavesOutBlankOnes) {
  const Json body = {{"top_k", 3}};
  // An error template filled with an empty message ends in a blank, which must not reach the
  // agent.
  Json failed =
      build_search_payload(false, " q ", "dense", 12, {}, "Search API error (500): ", 500, body);
  EXPECT_EQ(failed["error"], "Search API error (500):");
  EXPECT_EQ(failed["api_status_code"], 500);
  // The query is echoed with its blanks; only the error is trimmed.
  EXPECT_EQ(failed["query"], " q ");
  // An empty result list must be an array and not null, so that a reader can loop over it without
  // a special case.
  EXPECT_EQ(failed["results"], Json::array());
  EXPECT_EQ(failed["total_count"], 0);
  EXPECT_EQ(failed["processing_time_ms"], 12);
  EXPECT_EQ(failed["display_in_tool_pane"], "tarnwick-hybrid-search");
  EXPECT_EQ(failed["debug_info"], (Json{{"request_payload", body}}));
  EXPECT_TRUE(failed["timestamp"].is_number_unsigned());

  // A failure may end up with no error text at all: " \n " trims to nothing and the key is
  // dropped, while `success` stays false.
  Json blank = build_search_payload(false, "q", "hybrid", 0, {}, " \n ", std::nullopt, body);
  EXPECT_FALSE(blank.contains("error"));
  EXPECT_FALSE(blank.contains("api_status_code"));

  Json ok = build_search_payload(true, "q", "sparse", 0, {Json{{"a", 1}}, Json{{"b", 2}}},
                                 std::nullopt, std::nullopt, body);
  EXPECT_EQ(ok["total_count"], 2);
  EXPECT_EQ(ok["success"], true);
  EXPECT_FALSE(ok.contains("error"));

  // The adjacent payload follows the same trimming rule, and its label keeps the blanks just as
  // the query does.
  Json adjacent = build_adjacent_chunks_payload(false, " d/1 ", std::nullopt, std::nullopt, 0,
                                                "  x  ", 404, Json::object());
  EXPECT_EQ(adjacent["error"], "x");
  EXPECT_EQ(adjacent["current_chunk_id"], " d/1 ");
  EXPECT_FALSE(adjacent.contains("previous_chunk"));
  EXPECT_FALSE(adjacent.contains("next_chunk"));
}

using testing::ScriptedClient;

// Goes through registration and lookup by name, so argument parsing is covered too. The registry
// is new on each call, while the client is shared; a test can thus change its answer or read its
// requests between calls.
Json Call(std::shared_ptr<client::TarnwickClient> table, const std::string& tool,
          const Json& arguments) {
  mcp::ToolRegistry registry;
  RegisterSearchTools(registry, std::move(table));
  return testing::CallTool(registry, tool, arguments);
}

TEST(SearchToolTest, ArgumentFailuresEchoTheBodyAndSendNothing) {
  // The same arguments as in the call below, used to compute the body that the failure has to
  // echo.
  SearchArgs blank = Query("  ");
  blank.search_mode = SearchMode::kSparse;
  // This answer must stay unused; the check of `requests()` at the end shows that neither call got
  // as far as sending.
  auto table = std::make_shared<ScriptedClient>(ScriptedClient::Answer(200, "{}"));
  Json searched = Call(table, "search", {{"query", "  "}, {"search_mode", "sparse"}});
  EXPECT_EQ(searched["isError"], true);
  const Json& payload = searched["structuredContent"];
  EXPECT_EQ(payload["error"], "query must not be empty");
  EXPECT_FALSE(payload.contains("api_status_code"));
  // The search body is built before any check, so even this failure echoes it.
  EXPECT_EQ(payload["debug_info"]["request_payload"], build_search_request(blank));
  EXPECT_EQ(payload["search_mode"], "sparse");

  Json scanned = Call(table, "get_adjacent_chunks",
                      {{"document_id", " "}, {"chunk_sequence", "x"}})["structuredContent"];
  EXPECT_EQ(scanned["error"], "document_id is required");
  // Unlike the search body, the scan body needs identifiers, so a failure before they exist echoes
  // an empty object.
  EXPECT_EQ(scanned["debug_info"]["request_payload"], Json::object());
  EXPECT_EQ(scanned["current_chunk_id"], " /x");
  EXPECT_TRUE(table->requests().empty());
}

TEST(SearchToolTest, AFailureAfterTheStatusLineIsABodyReadFailureWithThatStatus) {
  // The two failures differ in whether a status is set. That alone decides between the shared
  // body-read text, reported with the status, and the tool's own send-failure text without one.
  client::HttpFailure read_failure;
  read_failure.message = "connection reset";
  read_failure.status = 200;
  client::HttpFailure send_failure;
  send_failure.message = "connection refused";
  const Json query = {{"query", "q"}};
  const Json adjacent = {{"document_id", "doc"}, {"chunk_sequence", "1"}};

  auto client = std::make_shared<ScriptedClient>(tl::unexpected(read_failure));
  Json searched = Call(client, "search", query)["structuredContent"];
  EXPECT_EQ(searched["error"], "Failed to read response body: connection reset");
  EXPECT_EQ(searched["api_status_code"], 200);

  Json scanned = Call(client, "get_adjacent_chunks", adjacent)["structuredContent"];
  EXPECT_EQ(scanned["error"], "Failed to read response body: connection reset");
  EXPECT_EQ(scanned["api_status_code"], 200);
  // The limit shows that the real scan body is echoed here and not the empty object the handler
  // starts with.
  EXPECT_EQ(scanned["debug_info"]["request_payload"]["limit"], 2);

  // Both tools are called again through the same client object, so the new answer applies to them
  // without building another one.
  client->set_answer(tl::unexpected(send_failure));
  searched = Call(client, "search", query)["structuredContent"];
  EXPECT_EQ(searched["error"], "Search request failed: connection refused");
  EXPECT_FALSE(searched.contains("api_status_code"));
  scanned = Call(client, "get_adjacent_chunks", adjacent)["structuredContent"];
  EXPECT_EQ(scanned["error"], "Adjacent chunk scan request failed: connection refused");
  EXPECT_FALSE(scanned.contains("api_status_code"));
}

TEST(SearchToolTest, AnswersBecomePayloads) {
  struct Case {
    const char* tool;
    std::string body;
    bool success;
    std::string error;  // empty on success
  };
  // The separator is written here as a JSON escape rather than taken from `kSep`, so this line
  // does not follow a change of the constant.
  const std::string row = R"({"id":"doc\u001e0002","text":"t"})";
  // The third and fifth entries show the two rules side by side: success=false with a row is still
  // a successful search, while for the scan tool success=false is a failure. The HTML body fails
  // at parsing, before any row lookup.
  const Case cases[] = {
      {"search", "[]", false, "No search results found."},
      {"search", R"({"success":false,"message":"m"})", false, "m"},
      {"search", R"({"success":false,"results":[)" + row + "]}", true, ""},
      {"search", "<html>", false, "Failed to parse response JSON: "},
      {"get_adjacent_chunks", R"({"success":false})", false, "Scan API returned success=false"},
      {"get_adjacent_chunks", R"({"data":{"data":[)" + row + "]}}", true, ""},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<ScriptedClient>(ScriptedClient::Answer(200, c.body));
    // `tool` is a char pointer, so it is made a string first; comparing it directly would compare
    // addresses.
    const Json arguments = std::string(c.tool) == "search"
                               ? Json{{"query", "q"}}
                               : Json{{"document_id", "doc"}, {"chunk_sequence", "0001"}};
    Json payload = Call(client, c.tool, arguments)["structuredContent"];
    EXPECT_EQ(payload["success"], c.success) << c.tool << " " << c.body;
    if (c.success) {
      EXPECT_FALSE(payload.contains("error")) << c.body;
    } else {
      // `rfind` with position 0 matches at the start only, which makes this a prefix test. The
      // parse failure needs it, because its text goes on with details of the parser.
      EXPECT_EQ(payload["error"].get<std::string>().rfind(c.error, 0), 0u)
          << payload["error"] << " " << c.body;
    }
  }
}

}  // namespace
}  // namespace tarnwick::tools
