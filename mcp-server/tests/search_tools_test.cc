// search and get_adjacent_chunks through the binary against the fake gateway:
// the requests they send, the payloads they return and their failure paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "refusing_port.h"
#include "table_endpoint_test.h"
#include "tool_calls.h"

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the search and neighbour tools through a running server and compares both ends: the HTTP
// request the gateway recorded and the payload the caller gets. A test usually sets a canned
// gateway reply, calls a tool, then inspects the last request and the payload together. Chunk ids
// join a document id and a sequence with kSep, which lets the server split ids in search results
// and build the ids of neighbouring chunks. Failures come back as payloads with an error text, and
// a status code is present only when the gateway answered.
const std::string kSep = "\x1E";

class SearchToolsTest : public TableEndpointTest {};

TEST_F(SearchToolsTest, ListsTheEightTableToolsWithTheSearchSchema) {
  auto& p = Start(gw_.base_url());
  Json tools = p.Request("tools/list")["result"]["tools"];
  // Collected into a set so that listing order does not matter, while a missing or an extra tool
  // still fails the comparison.
  std::set<std::string> names;
  Json search;
  for (const Json& tool : tools) {
    names.insert(tool["name"].get<std::string>());
    if (tool["name"] == "search") search = tool;
  }
  EXPECT_EQ(names, (std::set<std::string>{"search", "get_adjacent_chunks", "get_schema",
                                          "get_indexed_count", "scan_data", "update_data",
                                          "delete_data", "insert_data"}));
  EXPECT_EQ(search["description"],
            "Tarnwick 벡터 데이터베이스에서 Dense, Sparse, 또는 Hybrid 검색을 수행합니다.\n"
            "텍스트 쿼리를 입력하면 서버가 자동으로 임베딩을 생성하여 검색합니다.");
  const Json& schema = search["inputSchema"];
  EXPECT_EQ(schema["description"], "Arguments for the `search` tool");
  EXPECT_EQ(schema["required"], Json::array({"query"}));
  EXPECT_EQ(schema["$defs"]["SearchMode"],
            Json::parse(R"({"enum":["dense","sparse","hybrid"],"type":"string"})"));
  EXPECT_EQ(schema["properties"]["search_mode"], Json::parse(R"j({"$ref":"#/$defs/SearchMode",
                            "description":"Search mode: dense, sparse, or hybrid (default: hybrid)"})j"));
  EXPECT_EQ(schema["properties"]["top_k"]["default"], 3);
  EXPECT_TRUE(schema["properties"]["metadata_filter"]["default"].is_null());
  EXPECT_EQ(schema["properties"]["projection"]["default"], "id, text, metadata");
  EXPECT_EQ(schema["properties"]["rrf_k"]["default"], 60);

  // Mode names are case-sensitive. A bad one is a protocol error at the top level of the response,
  // not a tool payload with an error field, so it is read without Payload.
  Json bad_mode = p.CallTool("search", Json{{"query", "q"}, {"search_mode", "Hybrid"}});
  EXPECT_EQ(bad_mode["error"]["code"], -32602);
  EXPECT_EQ(bad_mode["error"]["message"],
            "failed to deserialize parameters: unknown variant `Hybrid`, expected one of `dense`, "
            "`sparse`, `hybrid`");
}

TEST_F(SearchToolsTest, SearchSendsTheBodyAndReturnsChunkRecords) {
  // The reply mixes what must be kept with what must be dropped: the string in the first inner
  // list is no row, and the second inner list is ignored, leaving one result. The metadata is JSON
  // inside a string, so it has to be parsed a second time.
  gw_.Reply("POST", "/v2/data/search", 200, R"({
    "success": false,
    "data": {"data": [[
      {"id": "doc-7\u001e0003", "text": "hello", "score": 1, "distance": 0.25,
       "metadata": "{\"filename\":\" a.pdf \",\"s3_key\":\"k/a.pdf\",\"page\":\"7\"}"},
      "not a row"
    ], [{"id": "ignored"}]]}})");
  // The trailing slash checks how the base URL and the path are joined; the recorded path must not
  // start with two slashes.
  auto& p = Start(gw_.base_url() + "/");
  Json response = p.CallTool("search", Json{{"query", " 검색 "},
                                            {"search_mode", "sparse"},
                                            {"top_k", 50},
                                            {"metadata_filter", "O'Brien"},
                                            {"filter", " year = 2024 "},
                                            {"sparse_column", "sv"}});
  Json payload = Payload(response);

  RecordedRequest req = gw_.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v2/data/search");
  EXPECT_EQ(req.header("api-key"), "key-1");
  EXPECT_EQ(req.header("content-type"), "application/json");
  // Compared as text, so key order and spacing count too. The top_k of 50 is capped at 20, the
  // quote in O'Brien is doubled for the SQL-style literal, and the caller's filter is trimmed and
  // put in parentheses so that an OR inside it could not escape the AND. The query keeps its outer
  // blanks.
  EXPECT_EQ(
      req.body,
      R"j({"filter":"(year = 2024) AND (metadata LIKE '%O''Brien%')","projection":"id, text, metadata",)j"
      R"("search_mode":"sparse","sparse":{"column":"sv","parameters":{"b":0.75,"k":1.2},)"
      R"("text":[" 검색 "]},"top_k":20})");

  // A 2xx answer with rows succeeds whatever its own `success` says.
  EXPECT_EQ(payload["success"], true);
  EXPECT_FALSE(payload.contains("error"));
  EXPECT_FALSE(payload.contains("api_status_code"));
  EXPECT_EQ(payload["query"], " 검색 ");
  EXPECT_EQ(payload["search_mode"], "sparse");
  EXPECT_EQ(payload["display_in_tool_pane"], "tarnwick-hybrid-search");
  EXPECT_EQ(payload["total_count"], 1);
  EXPECT_EQ(payload["debug_info"]["request_payload"], Json::parse(req.body));
  EXPECT_TRUE(payload["timestamp"].is_number_unsigned());
  EXPECT_TRUE(payload["processing_time_ms"].is_number_unsigned());
  // The id splits at the separator into doc-7 and 0003, and the sequence stays a string to keep
  // its zeros. The file name is trimmed, page "7" becomes a number, and the one s3_key fills
  // object_key and file_path as well. With no storage_uuid in the metadata the field is an empty
  // string.
  EXPECT_EQ(payload["results"], Json::parse(R"([{
      "id": "doc-7\u001e0003", "document_id": "doc-7", "chunk_sequence": "0003", "text": "hello",
      "score": 1.0, "distance": 0.25, "doc_name": "a.pdf", "storage_uuid": "",
      "object_key": "k/a.pdf", "file_path": "k/a.pdf", "s3_key": "k/a.pdf", "page": 7}])"));

  // The text item is the pretty payload: sorted keys, a float score, Korean unescaped.
  const std::string text = response["result"]["content"][0]["text"];
  EXPECT_THAT(text, StartsWith("{\n  \"debug_info\": {"));
  // Needed besides the comparison above, because Json treats 1 and 1.0 as equal; only the text
  // shows that the gateway's integer score was turned into a float.
  EXPECT_THAT(text, HasSubstr("\"score\": 1.0"));
  EXPECT_THAT(text, HasSubstr("\"query\": \" 검색 \""));
}

TEST_F(SearchToolsTest, SearchFailuresCarryTheirMessageAndStatus) {
  auto& p = Start(gw_.base_url());
  // The cases fix where the error text comes from: a nested error message wins over the outer
  // message, and a body that is not JSON is quoted after the status. A 200 without usable rows
  // also fails, with the gateway's message if it is not blank, otherwise with a default text. Rows
  // directly under data.data, without the inner list, do not count, nor do non-objects in results.
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string error;  // exact, or a prefix when it ends with "…"
    bool has_error = true;
  } cases[] = {
      {404, "not found", "text/plain", "Search API error (404): not found"},
      {502, "", "text/plain", "Search API error (502):"},  // trimmed, no trailing blank
      {500, R"({"error":{"message":" boom "},"message":"outer"})", "application/json", "boom"},
      {200, "{not json", "application/json", "Failed to parse response JSON: …"},
      {200, R"({"data":{"data":[]},"message":"  nothing matched  "})", "application/json",
       "nothing matched"},
      {200, R"({"data":{"data":[{"id":"flat"}]},"results":[1,"x"]})", "application/json",
       "No search results found."},
      {200, R"({"results":[],"message":"   "})", "application/json", "No search results found."},
  };
  // One server process handles the cases in turn, so a failed call must also leave it able to
  // serve the next.
  for (const auto& c : cases) {
    gw_.Reply("POST", "/v2/data/search", c.status, c.body, c.content_type);
    Json payload = Payload(p.CallTool("search", Json{{"query", "q"}}));
    EXPECT_EQ(payload["success"], false) << c.body;
    // The status accompanies a failure even when it is 200; a successful search leaves the key
    // out.
    EXPECT_EQ(payload["api_status_code"], c.status) << c.body;
    EXPECT_EQ(payload["results"], Json::array());
    EXPECT_EQ(payload["total_count"], 0);
    const std::string error = payload.value("error", "");
    if (c.error.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting three leaves the bare prefix.
      EXPECT_THAT(error, StartsWith(c.error.substr(0, c.error.size() - 3))) << c.body;
      // The expected text is 34 bytes with its ellipsis and the prefix is 31, so this asks for at
      // least four bytes of parser detail.
      EXPECT_GT(error.size(), c.error.size()) << "the parser's reason follows";
    } else {
      EXPECT_EQ(error, c.error) << c.body;
    }
    EXPECT_EQ(payload["debug_info"]["request_payload"]["search_mode"], "hybrid");
  }
}

TEST_F(SearchToolsTest, BlankQueryIsRefusedWithTheBodyEchoedAndNothingSent) {
  auto& p = Start(gw_.base_url());
  // The query is blank but not empty, which shows that the check trims first. The top_k of 0 tests
  // the lower end of the range.
  Json payload = Payload(
      p.CallTool("search", Json{{"query", " \t "}, {"top_k", 0}, {"search_mode", "dense"}}));
  EXPECT_EQ(payload["error"], "query must not be empty");
  EXPECT_FALSE(payload.contains("api_status_code"));
  EXPECT_EQ(payload["query"], " \t ");
  // The body is built before the query is refused, so the echo shows the settled values: top_k 0
  // has become 3, while the query keeps its blanks.
  EXPECT_EQ(
      payload["debug_info"]["request_payload"],
      Json::parse(
          R"({"dense":{"column":"dense_vector","parameters":{"ef_search":150},"text":[" \t "]},
                            "projection":"id, text, metadata","search_mode":"dense","top_k":3})"));
  EXPECT_EQ(gw_.request_count(), 0u);
}

TEST_F(SearchToolsTest, UnreachableGatewayIsASendFailureWithoutStatus) {
  RefusingPort refusing;
  const std::string closed_url = refusing.url();
  auto& p = Start(closed_url);
  Json search = Payload(p.CallTool("search", Json{{"query", "q"}}));
  // Only the prefix is compared, since the rest is the reason reported by the transport and may
  // vary by system.
  EXPECT_THAT(search["error"].get<std::string>(), StartsWith("Search request failed: "));
  EXPECT_FALSE(search.contains("api_status_code"));
  Json adjacent = Payload(
      p.CallTool("get_adjacent_chunks", Json{{"document_id", "d"}, {"chunk_sequence", "1"}}));
  EXPECT_THAT(adjacent["error"].get<std::string>(),
              StartsWith("Adjacent chunk scan request failed: "));
  EXPECT_FALSE(adjacent.contains("api_status_code"));
  // The body is echoed although it never arrived. Sequence 1 has neighbours 0 and 2, hence a limit
  // of 2.
  EXPECT_EQ(adjacent["debug_info"]["request_payload"]["limit"], 2);
}

TEST_F(SearchToolsTest, AdjacentChunksAsksForBothNeighboursAndFindsThemInAFlatList) {
  // The rows include the current chunk and are not in sequence order, so neighbours must be picked
  // by id, not by position. The metadata of the second row is an object here, not a string as in
  // the search reply.
  gw_.Reply("POST", "/v2/data/scan", 200,
            R"({"success":true,"data":{"data":[
                {"id":"O'Neil\u001e0150","text":"before"},
                {"id":"O'Neil\u001e0152","text":"after","metadata":{"object_key":"k"}},
                {"id":"O'Neil\u001e0151","text":"self"}]}})");
  auto& p = Start(gw_.base_url());
  Json payload = Payload(p.CallTool(
      "get_adjacent_chunks", Json{{"document_id", " O'Neil "}, {"chunk_sequence", " 0151 "}}));

  RecordedRequest req = gw_.last_request();
  EXPECT_EQ(req.path, "/v2/data/scan");
  EXPECT_EQ(req.header("api-key"), "key-1");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_TRUE(req.raw_query.empty());
  const Json sent = Json::parse(req.body);
  // Both arguments are trimmed, the quote is doubled, and the four-digit width is kept: 0151 gives
  // 0150 and 0152. Without the padding the ids would not match the stored ones.
  EXPECT_EQ(sent,
            (Json{{"filter", "id = 'O''Neil" + kSep + "0150' OR id = 'O''Neil" + kSep + "0152'"},
                  {"limit", 2},
                  {"projection", "id, text, metadata"}}));

  EXPECT_EQ(payload["success"], true);
  // Built from the arguments as given, blanks included, unlike the ids in the filter.
  EXPECT_EQ(payload["current_chunk_id"], " O'Neil / 0151 ");
  EXPECT_EQ(payload["previous_chunk"]["text"], "before");
  EXPECT_EQ(payload["previous_chunk"]["chunk_sequence"], "0150");
  EXPECT_EQ(payload["next_chunk"]["text"], "after");
  // The metadata holds only object_key, so s3_key is filled from it, the reverse of the search
  // case.
  EXPECT_EQ(payload["next_chunk"]["s3_key"], "k");
  EXPECT_FALSE(payload.contains("error"));
  EXPECT_FALSE(payload.contains("api_status_code"));
  EXPECT_EQ(payload["debug_info"]["request_payload"], sent);
}

TEST_F(SearchToolsTest, AdjacentChunksAtTheFirstChunkAsksForTheNextOnly) {
  // This reply has its rows in a top-level results list and no success field; both are accepted.
  // Its one row is the current chunk, which must not be taken for a neighbour.
  gw_.Reply("POST", "/v2/data/scan", 200, R"({"results":[{"id":"d\u001e0000","text":"self"}]})");
  auto& p = Start(gw_.base_url());
  Json payload = Payload(
      p.CallTool("get_adjacent_chunks", Json{{"document_id", "d"}, {"chunk_sequence", "0000"}}));
  // Sequence 0000 has nothing below it, so the filter has a single condition and the limit drops
  // to 1.
  EXPECT_EQ(Json::parse(gw_.last_request().body), (Json{{"filter", "id = 'd" + kSep + "0001'"},
                                                        {"limit", 1},
                                                        {"projection", "id, text, metadata"}}));
  // No neighbour found is still a success, with neither key.
  EXPECT_EQ(payload["success"], true);
  EXPECT_FALSE(payload.contains("previous_chunk"));
  EXPECT_FALSE(payload.contains("next_chunk"));
  EXPECT_FALSE(payload.contains("error"));
}

TEST_F(SearchToolsTest, AdjacentChunksFailures) {
  auto& p = Start(gw_.base_url());
  // Argument checks: nothing is sent and the request payload is empty.
  struct Check {
    // With both arguments blank, document_id is reported first. Blank is not limited to ASCII
    // whitespace, as the second entry shows. The last value is the largest signed 64-bit integer:
    // it parses, but adding one for the next chunk would overflow, so it is refused.
    std::string document_id, chunk_sequence, error;
  } checks[] = {
      {"  ", "  ", "document_id is required"},
      {"d", "\xE3\x80\x80", "chunk_sequence is required"},
      {"d", " 12a ", "Invalid chunk_sequence: 12a. Must be a number."},
      {"d", "9223372036854775807",
       "Invalid chunk_sequence: 9223372036854775807. Must be a number below 9223372036854775807."},
  };
  for (const auto& c : checks) {
    Json payload =
        Payload(p.CallTool("get_adjacent_chunks", Json{{"document_id", c.document_id},
                                                       {"chunk_sequence", c.chunk_sequence}}));
    EXPECT_EQ(payload["error"], c.error);
    // Unlike a refused search, these checks fail before a body exists, so the echo is an empty
    // object.
    EXPECT_EQ(payload["debug_info"]["request_payload"], Json::object());
    EXPECT_FALSE(payload.contains("api_status_code"));
    // The blanks stay here, while the error text shows the trimmed value: " 12a " is reported as
    // 12a.
    EXPECT_EQ(payload["current_chunk_id"], c.document_id + "/" + c.chunk_sequence);
  }
  EXPECT_EQ(gw_.request_count(), 0u);

  // Gateway answers: the scan body is echoed and the status reported.
  struct Answer {
    // A scan with success=false fails even when it carries rows, whereas search goes by its rows.
    // The error text is taken from the error or detail field if there is one.
    int status;
    std::string body, content_type, error;
  } answers[] = {
      {500, "<html>down</html>", "text/html", "Scan API error (500): <html>down</html>"},
      {404, R"({"detail":"no table"})", "application/json", "no table"},
      {200, R"({"success":false,"error":" scan broke ","data":{"data":[{"id":"d\u001e2"}]}})",
       "application/json", "scan broke"},
      {200, R"({"success":false})", "application/json", "Scan API returned success=false"},
  };
  for (const auto& a : answers) {
    gw_.Reply("POST", "/v2/data/scan", a.status, a.body, a.content_type);
    Json payload = Payload(
        p.CallTool("get_adjacent_chunks", Json{{"document_id", "d"}, {"chunk_sequence", "1"}}));
    EXPECT_EQ(payload["error"], a.error);
    EXPECT_EQ(payload["api_status_code"], a.status);
    // The third answer does contain the row for sequence 2, which would be the next chunk, so this
    // shows that rows of a failed scan are dropped.
    EXPECT_FALSE(payload.contains("next_chunk"));
    // A one-digit sequence gets no padding: 1 leads to 0 and 2.
    EXPECT_EQ(payload["debug_info"]["request_payload"]["filter"],
              "id = 'd" + kSep + "0' OR id = 'd" + kSep + "2'");
  }
}

}  // namespace
}  // namespace tarnwick::testing
