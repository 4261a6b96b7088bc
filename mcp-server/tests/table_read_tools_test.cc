// get_schema, get_indexed_count and scan_data through the binary against the
// fake gateway: the requests it sends and the payloads it returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "refusing_port.h"
#include "table_endpoint_test.h"
#include "tool_calls.h"
#include "util/json.h"

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;

class TableReadToolsTest : public TableEndpointTest {};

// Follows a call without arguments from request to payload. The endpoint's trailing slashes are
// dropped while its /api prefix stays, and the defaults are sent explicitly. The answer holds the
// rows one list deeper than the payload does, and its count is padded text that must arrive as the
// number 42.
TEST_F(TableReadToolsTest, ScanDataDefaultsRequestAndPayload) {
  gw_.Reply(
      "POST", "/api/v2/data/scan", 200,
      R"({"success":true,"data":{"data":[[{"id":"a"},{"id":"b"}]],"total_count":" 42 ","metrics":null}})");
  auto& p = Start(gw_.base_url() + "/api///");
  Json payload = Payload(p.CallTool("scan_data"));

  RecordedRequest req = gw_.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v2/data/scan");
  EXPECT_EQ(req.raw_query, "include_metrics=false");
  EXPECT_EQ(req.header("api-key"), "key-1");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(Json::parse(req.body),
            Json::parse(R"({"limit":20,"projection":"id, text, metadata"})"));

  EXPECT_EQ(payload["success"], true);
  EXPECT_EQ(payload["tool"], "scan_data");
  EXPECT_TRUE(payload["error"].is_null());
  EXPECT_EQ(payload["api_status_code"], 200);
  EXPECT_EQ(payload["rows"], Json::parse(R"([{"id":"a"},{"id":"b"}])"));
  EXPECT_EQ(payload["total_count"], 42);
  // Presence is checked along with null, so a payload that leaves metrics out fails.
  EXPECT_TRUE(payload.contains("metrics") && payload["metrics"].is_null());
  EXPECT_EQ(
      payload["debug_info"]["request_payload"],
      Json::parse(
          R"({"body":{"limit":20,"projection":"id, text, metadata"},"include_metrics":false})"));
  EXPECT_TRUE(payload["processing_time_ms"].is_number_unsigned());
  EXPECT_TRUE(payload["timestamp"].is_number_unsigned());
}

// Values pass through unjudged: the filter keeps its leading blanks, limit stays -1 and the empty
// projection is not replaced by the default. include_metrics moves to the query string, and the
// unknown argument reaches neither place.
TEST_F(TableReadToolsTest, ScanDataSendsArgumentsAsGiven) {
  gw_.Reply("POST", "/v2/data/scan", 200, R"({"results":[1,2,3],"metrics":{"ms":3}})");
  auto& p = Start(gw_.base_url());
  Json payload = Payload(p.CallTool("scan_data", Json{{"filter", "  id = 'x y' "},
                                                      {"limit", -1},
                                                      {"projection", ""},
                                                      {"include_metrics", true},
                                                      {"unknown", 1}}));
  RecordedRequest req = gw_.last_request();
  EXPECT_EQ(req.raw_query, "include_metrics=true");
  EXPECT_EQ(Json::parse(req.body),
            Json::parse(R"({"filter":"  id = 'x y' ","limit":-1,"projection":""})"));
  // The answer has no total_count; the 3 expected here is the length of its results list.
  EXPECT_EQ(payload["total_count"], 3);
  EXPECT_EQ(payload["metrics"], Json::parse(R"({"ms":3})"));

  // A filter of blanks alone counts as none and is left out of the body.
  Payload(p.CallTool("scan_data", Json{{"filter", "   "}}));
  EXPECT_FALSE(Json::parse(gw_.last_request().body).contains("filter"));
}

TEST_F(TableReadToolsTest, SchemaAndIndexedCount) {
  auto& p = Start(gw_.base_url());
  // The schema cases cover unwrapping data, a null that stays null, and text that is not JSON,
  // which is wrapped under raw. For the count, the nested 0 wins over the 5 beside data, so zero
  // is not taken for missing, and a count that is not a number gives null.
  struct Case {
    std::string tool, path, answer, key;
    Json expected;
  } cases[] = {
      {"get_schema", "/v2/data/schema", R"({"data":{"columns":["id"]}})", "schema",
       Json::parse(R"({"columns":["id"]})")},
      {"get_schema", "/v2/data/schema", R"({"data":null})", "schema", nullptr},
      {"get_schema", "/v2/data/schema", "plain text", "schema", Json{{"raw", "plain text"}}},
      {"get_indexed_count", "/v2/data/indexed-row-count",
       R"({"data":{"indexed_row_count":0},"count":5})", "indexed_count", 0},
      {"get_indexed_count", "/v2/data/indexed-row-count", R"({"count":"many"})", "indexed_count",
       nullptr},
  };
  for (const auto& c : cases) {
    // Sent as text/plain throughout, so the JSON cases also show that the body is parsed whatever
    // its declared type. Several cases share a path, and the newest reply must be the one served.
    gw_.Reply("GET", c.path, 200, c.answer, "text/plain");
    Json payload = Payload(p.CallTool(c.tool));
    EXPECT_EQ(payload["success"], true) << c.answer;
    EXPECT_EQ(payload[c.key], c.expected) << c.answer;
    EXPECT_EQ(payload["debug_info"]["request_payload"], Json::object());
    if (c.tool == "get_indexed_count") {
      EXPECT_EQ(payload["raw_result"], util::ParseBounded(c.answer).value());
    }
    RecordedRequest req = gw_.last_request();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.header("content-type"), "application/json");
    EXPECT_EQ(req.header("api-key"), "key-1");
  }
}

TEST_F(TableReadToolsTest, GatewayFailures) {
  auto& p = Start(gw_.base_url());
  // The error text is the body's detail or trimmed message when there is one, otherwise a prefix
  // with the status and the raw body. A 200 with success false still fails and keeps its status,
  // and an empty body leaves the prefix ending in a colon and a blank.
  struct Case {
    std::string tool, method, path;
    int status;
    std::string body, error;
  } cases[] = {
      {"get_schema", "GET", "/v2/data/schema", 404, R"({"detail":"table missing"})",
       "table missing"},
      {"scan_data", "POST", "/v2/data/scan", 502, "<html>bad gateway</html>",
       "Scan API error (502): <html>bad gateway</html>"},
      {"scan_data", "POST", "/v2/data/scan", 200, R"({"success":false,"message":"  no access  "})",
       "no access"},
      {"get_indexed_count", "GET", "/v2/data/indexed-row-count", 500, "",
       "Indexed count API error (500): "},
  };
  for (const auto& c : cases) {
    gw_.Reply(c.method, c.path, c.status, c.body);
    Json response = p.CallTool(c.tool);
    // Stops the test here, since the lines below index into result.
    ASSERT_TRUE(response.contains("result")) << response;
    EXPECT_EQ(response["result"]["isError"], true);
    Json payload = response["result"]["structuredContent"];
    EXPECT_EQ(payload["success"], false);
    EXPECT_EQ(payload["error"], c.error);
    EXPECT_EQ(payload["api_status_code"], c.status);
    EXPECT_EQ(payload["tool"], c.tool);
  }
}

// No HTTP answer arrives, so the payload has no status at all, yet it still reports the request
// that was tried.
TEST_F(TableReadToolsTest, SendFailureHasNoStatus) {
  RefusingPort refusing;
  const std::string dead_url = refusing.url();
  auto& p = Start(dead_url);
  Json payload = p.CallTool("scan_data")["result"]["structuredContent"];
  EXPECT_EQ(payload["success"], false);
  EXPECT_THAT(payload["error"].get<std::string>(), ::testing::StartsWith("Scan request failed: "));
  EXPECT_FALSE(payload.contains("api_status_code"));
  EXPECT_EQ(payload["debug_info"]["request_payload"]["include_metrics"], false);
}

// Makes the same call to one HTTPS gateway from two servers that differ only in
// TARNWICK_VERIFY_SSL. Unset, the call must fail over the certificate; set to false, it must get
// through, which shows that the first failure came from verification and not from the gateway.
TEST(TlsTest, VerificationSwitch) {
  FakeGateway gw(FakeGateway::Scheme::kHttps);
  gw.Reply("GET", "/v2/data/schema", 200, R"({"data":{"ok":true}})");
  {
    McpProcess p({.env = {{"TARNWICK_API_KEY", "k"}, {"TARNWICK_TABLE_ENDPOINT", gw.base_url()}}});
    p.Initialize();
    Json payload = p.CallTool("get_schema")["result"]["structuredContent"];
    EXPECT_EQ(payload["success"], false);
    EXPECT_THAT(payload["error"].get<std::string>(), HasSubstr("Schema request failed: "));
    EXPECT_THAT(payload["error"].get<std::string>(), HasSubstr("certificate"));
  }
  {
    McpProcess p({.env = {{"TARNWICK_API_KEY", "k"},
                          {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                          {"TARNWICK_VERIFY_SSL", "false"}}});
    p.Initialize();
    Json payload = p.CallTool("get_schema")["result"]["structuredContent"];
    EXPECT_EQ(payload["success"], true) << payload;
    EXPECT_EQ(payload["schema"], Json({{"ok", true}}));
  }
}

}  // namespace
}  // namespace tarnwick::testing
