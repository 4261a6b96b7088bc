// insert_data, update_data and delete_data through the binary against the
// fake gateway: the requests they send, the payloads they return, the guard
// against condition-less writes and the gateway failure paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "refusing_port.h"
#include "table_endpoint_test.h"
#include "tool_calls.h"

namespace tarnwick::testing {
namespace {

using ::testing::StartsWith;

// Adds nothing to the base fixture, which supplies the gateway gw_ and Start used below.
class TableWriteToolsTest : public TableEndpointTest {};

// One row per tool, shared by the success and failure tests, so a new write tool is covered by
// both once it has a row.
struct Write {
  std::string tool, path;
  Json arguments;
  std::string sent_body;  // compact, exactly as sent
  std::string count_key;
  std::string api_error_prefix, send_failure_prefix;
};

// The rows differ in what the server does to the arguments. For insert_data the unknown key extra
// is dropped, the keys come out sorted at both levels, and the blanks around embedding_source
// stay. For update_data the condition loses its surrounding tab and space ("\tid = '1' " becomes
// "id = '1'") while update_values keeps its own. For delete_data a blank condition with
// allow_all=true yields an empty object, and allow_all itself is not sent.
const Write kWrites[] = {
    {"insert_data", "/v2/data/embedding",
     Json::parse(R"({"data":[{"text":"가","n":1.5},7],"embedding_source":" text ",
                     "embedding_config":[{"embedding_type":"sparse","embedding_target":"sv"}],"extra":1})"),
     R"({"data":[{"n":1.5,"text":"가"},7],"embedding_config":[{"embedding_target":"sv","embedding_type":"sparse"}],)"
     R"("embedding_source":" text "})",
     "inserted_count", "Insert data API error (500): ", "Insert data request failed: "},
    {"update_data", "/v2/data/update",
     Json{{"update_values", " text = 'x' "}, {"update_condition", "\tid = '1' "}},
     R"({"update_condition":"id = '1'","update_values":" text = 'x' "})", "updated_count",
     "Update API error (500): ", "Update request failed: "},
    {"delete_data", "/v2/data/delete", Json{{"delete_condition", "  "}, {"allow_all", true}},
     R"({})", "deleted_count", "Delete API error (500): ", "Delete request failed: "},
};

TEST_F(TableWriteToolsTest, EachWriteSendsItsBodyAndReportsTheCount) {
  // The same reply serves all three tools. It carries 3 in data.count but 5 in each *_rows key, so
  // the reported number shows which source was used. updated_rows is the string "5", so
  // update_data must also turn text into a number.
  for (const auto& w : kWrites)
    gw_.Reply(
        "POST", w.path, 200,
        R"({"success":true,"data":{"count":3},"deleted_rows":5,"updated_rows":"5","inserted_rows":5})");
  auto& p = Start(gw_.base_url());
  for (const auto& w : kWrites) {
    Json payload = Payload(p.CallTool(w.tool, w.arguments));
    // Calls run one after another, so the last recorded request belongs to the tool just called.
    RecordedRequest req = gw_.last_request();
    EXPECT_EQ(req.method, "POST") << w.tool;
    EXPECT_EQ(req.path, w.path);
    EXPECT_EQ(req.header("api-key"), "key-1");
    EXPECT_EQ(req.header("content-type"), "application/json");
    // Compared as text, so key order and spacing count; the check of debug_info further down
    // compares parsed values only.
    EXPECT_EQ(req.body, w.sent_body) << w.tool;

    EXPECT_EQ(payload["success"], true) << w.tool;
    EXPECT_EQ(payload["tool"], w.tool);
    EXPECT_TRUE(payload["error"].is_null());
    EXPECT_EQ(payload["api_status_code"], 200);
    // The bare `*_rows` key comes before data.count in every tool's list.
    EXPECT_EQ(payload[w.count_key], 5) << w.tool;
    EXPECT_EQ(payload["raw_result"]["data"], Json::parse(R"({"count":3})"));
    EXPECT_EQ(payload["debug_info"]["request_payload"], Json::parse(w.sent_body));
  }
}

// Covers calls that end before a request is made: five tool-level errors in an ordinary payload,
// one more for a missing condition, and a parameter error at protocol level.
TEST_F(TableWriteToolsTest, GuardsAndChecksSendNothing) {
  auto& p = Start(gw_.base_url());
  struct Case {
    std::string tool;
    Json arguments;
    std::string error;
  } cases[] = {
      {"delete_data", Json::object(),
       "delete_condition is empty. To delete ALL rows, set allow_all=true."},
      {"update_data", Json{{"update_values", "a = 1"}, {"update_condition", nullptr}},
       "update_condition is empty. To update ALL rows, set allow_all=true."},
      {"update_data", Json{{"update_values", "  "}, {"update_condition", "id = 1"}},
       "update_values must not be empty"},
      {"insert_data",
       Json{{"data", Json::array()}, {"embedding_source", ""}, {"embedding_config", Json::array()}},
       "data must not be empty"},
      {"insert_data",
       Json{{"data", {1}}, {"embedding_source", " "}, {"embedding_config", Json::array()}},
       "embedding_source must not be empty"},
      {"insert_data",
       Json{{"data", {1}}, {"embedding_source", "t"}, {"embedding_config", Json::array()}},
       "embedding_config must not be empty"},
  };
  // The three insert_data rows pin the order of checks. The first has all three arguments empty
  // and must complain about data; the next fills data and must complain about embedding_source,
  // where a single blank counts as empty; the last leaves only embedding_config.
  for (const auto& c : cases) {
    Json payload = Payload(p.CallTool(c.tool, c.arguments));
    EXPECT_EQ(payload["error"], c.error);
    // No body was built, so the echoed payload is an empty object and there is no status to
    // report.
    EXPECT_EQ(payload["debug_info"]["request_payload"], Json::object());
    EXPECT_FALSE(payload.contains("api_status_code"));
  }
  EXPECT_EQ(gw_.request_count(), 0u);

  // A wrong enum value fails while the arguments are being decoded, so the answer is a JSON-RPC
  // error object and is read directly instead of through Payload. The variant match is
  // case-sensitive.
  Json bad_type = p.CallTool(
      "insert_data",
      Json{{"data", {1}},
           {"embedding_source", "t"},
           {"embedding_config", {{{"embedding_type", "Dense"}, {"embedding_target", "x"}}}}});
  EXPECT_EQ(bad_type["error"]["code"], -32602);
  EXPECT_EQ(
      bad_type["error"]["message"],
      "failed to deserialize parameters: unknown variant `Dense`, expected `dense` or `sparse`");
}

TEST_F(TableWriteToolsTest, GatewayFailuresEchoTheBodySent) {
  auto& p = Start(gw_.base_url());
  for (const auto& w : kWrites) {
    // A 200 reply can still be a refusal: success=false makes it an error, the message is trimmed
    // from " rejected " to "rejected", and no count key appears.
    gw_.Reply("POST", w.path, 200, R"({"success":false,"message":" rejected "})");
    Json refused = Payload(p.CallTool(w.tool, w.arguments));
    EXPECT_EQ(refused["error"], "rejected") << w.tool;
    EXPECT_EQ(refused["api_status_code"], 200);
    EXPECT_FALSE(refused.contains(w.count_key));
    EXPECT_EQ(refused["debug_info"]["request_payload"], Json::parse(w.sent_body));

    // Replaces the route set just above. The body is plain text, so it must be quoted as it is
    // after the tool's own prefix.
    gw_.Reply("POST", w.path, 500, "upstream down", "text/plain");
    Json broken = Payload(p.CallTool(w.tool, w.arguments));
    EXPECT_EQ(broken["error"], w.api_error_prefix + "upstream down") << w.tool;
    EXPECT_EQ(broken["api_status_code"], 500);
  }

  // With the connection refused there is no HTTP status at all, yet the body that would have been
  // sent is still echoed. Only the prefix is checked, as the rest of the message is not fixed
  // here.
  RefusingPort refusing;
  const std::string closed_url = refusing.url();
  auto& q = Start(closed_url);
  for (const auto& w : kWrites) {
    Json payload = Payload(q.CallTool(w.tool, w.arguments));
    EXPECT_THAT(payload["error"].get<std::string>(), StartsWith(w.send_failure_prefix)) << w.tool;
    EXPECT_FALSE(payload.contains("api_status_code"));
    EXPECT_EQ(payload["debug_info"]["request_payload"], Json::parse(w.sent_body));
  }
}

}  // namespace
}  // namespace tarnwick::testing
