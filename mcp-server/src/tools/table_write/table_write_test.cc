/*
 * Tests the row-writing tools at two levels. The body tests decode JSON arguments into an argument
 * struct, hand that to a builder and compare the resulting body or refusal message. The tool tests
 * go through a registry with a scripted client behind it, then inspect both the structured payload
 * and the requests the client recorded. One table of tool rows supplies the names, paths and valid
 * arguments that the tool tests share.
 */
#include "tools/table_write/table_write.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "scripted_client.h"

namespace tarnwick::tools {
namespace {

// Each case: arguments as the agent would send them, then either the body or
// the check's message.
struct Case {
  const char* name;
  // Left-out members are deliberate: they exercise what the decoder fills in before the builder
  // runs.
  Json arguments;
  Json body;  // null when a check fails
  // Compared only when `body` is null; cases that succeed leave it empty.
  std::string message;
};

// Decodes each case before building, so the decoder's defaults and the builder's checks are tested
// together. A failed ASSERT returns from this function, which skips the remaining cases in the
// list.
template <class Args>
void RunCases(const std::vector<Case>& cases,
              tl::expected<Json, std::string> (*build)(const Args&)) {
  for (const auto& c : cases) {
    auto decoded = args::DecodeArgs<Args>(c.arguments);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    auto body = build(*decoded);
    // Null marks a refusal, so a case that expects an empty body has to say Json::object()
    // instead.
    if (c.body.is_null()) {
      // error() may be read only when no value is held, hence ASSERT and not EXPECT. The streamed
      // dump is evaluated only on failure, when there is a body to print.
      ASSERT_FALSE(body) << c.name << ": " << body->dump();
      EXPECT_EQ(body.error(), c.message) << c.name;
    } else {
      ASSERT_TRUE(body) << c.name << ": " << body.error();
      // Dumps tell 1 from 1.0, which Json's own equality does not. The member order written in a
      // case is irrelevant because Json sorts its keys.
      EXPECT_EQ(util::DumpCompact(*body), util::DumpCompact(c.body)) << c.name;
    }
  }
}

// A missing, null or blank condition gets the same refusal. allow_all lifts that refusal but does
// not discard a condition that is present: "  id = '1'\n" with allow_all=true still limits the
// delete to "id = '1'".
TEST(TableWriteBodyTest, Delete) {
  const std::string refuse = "delete_condition is empty. To delete ALL rows, set allow_all=true.";
  RunCases<DeleteDataArgs>(
      {
          {"no arguments", Json::object(), nullptr, refuse},
          {"blank condition", {{"delete_condition", " \t "}}, nullptr, refuse},
          {"null condition",
           {{"delete_condition", nullptr}, {"allow_all", false}},
           nullptr,
           refuse},
          {"allow_all with a blank condition deletes everything",
           {{"delete_condition", "  "}, {"allow_all", true}},
           Json::object(),
           ""},
          {"a condition is sent trimmed whatever allow_all says",
           {{"delete_condition", "  id = '1'\n"}, {"allow_all", true}},
           {{"delete_condition", "id = '1'"}},
           ""},
      },
      &BuildDeleteRequest);
}

// The values are checked before the condition, and blankness is not limited to ASCII white space,
// as the multi-byte case shows. Only the condition is trimmed; the values go out exactly as given,
// outer spaces included.
TEST(TableWriteBodyTest, Update) {
  const std::string refuse = "update_condition is empty. To update ALL rows, set allow_all=true.";
  RunCases<UpdateDataArgs>(
      {
          {"blank values win over a valid condition",
           {{"update_values", "  "}, {"update_condition", "id = 1"}},
           nullptr,
           "update_values must not be empty"},
          {"blank values win over a missing condition",
           {{"update_values", "\xE3\x80\x80"}},
           nullptr,
           "update_values must not be empty"},
          {"no condition", {{"update_values", "a = 1"}}, nullptr, refuse},
          {"values untrimmed, condition trimmed",
           {{"update_values", " text = 'x' "}, {"update_condition", " id = '1' "}},
           {{"update_condition", "id = '1'"}, {"update_values", " text = 'x' "}},
           ""},
          {"allow_all without condition sends values only",
           {{"update_values", "a = 1"}, {"update_condition", " "}, {"allow_all", true}},
           {{"update_values", "a = 1"}},
           ""},
      },
      &BuildUpdateRequest);
}

// The checks run in the order data, source, config. The first case breaks all three and the second
// breaks the last two, so a reordered check would surface as a different message.
TEST(TableWriteBodyTest, Insert) {
  // The two entries write their members in opposite orders, which sorting evens out; the order of
  // the entries themselves must survive.
  const Json config =
      Json::array({{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
                   {{"embedding_target", "sv"}, {"embedding_type", "sparse"}}});
  RunCases<InsertDataArgs>(
      {
          {"empty data is the first check",
           {{"data", Json::array()}, {"embedding_source", ""}, {"embedding_config", Json::array()}},
           nullptr,
           "data must not be empty"},
          {"blank source before the config list",
           {{"data", {1}}, {"embedding_source", " "}, {"embedding_config", Json::array()}},
           nullptr,
           "embedding_source must not be empty"},
          {"empty config list",
           {{"data", {{{"text", "a"}}}},
            {"embedding_source", "text"},
            {"embedding_config", Json::array()}},
           nullptr,
           "embedding_config must not be empty"},
          {"rows unchanged and unchecked, source untrimmed, config entries in order",
           {{"data", {{{"text", "a"}, {"n", 1.5}}, "not an object"}},
            {"embedding_source", " text "},
            {"embedding_config", config}},
           {{"data", {{{"text", "a"}, {"n", 1.5}}, "not an object"}},
            {"embedding_source", " text "},
            {"embedding_config",
             {{{"embedding_target", "dense_vector"}, {"embedding_type", "dense"}},
              {{"embedding_target", "sv"}, {"embedding_type", "sparse"}}}}},
           ""},
      },
      &BuildInsertRequest);
}

struct WriteTool {
  std::string name;
  std::string path;
  // Must pass the tool's own checks, otherwise the call never reaches the client.
  Json valid_arguments;
};

// Returns a reference to one static vector. The lookup below takes begin() and end() from separate
// calls and keeps a reference to the row, which needs both calls to see the same vector.
const std::vector<WriteTool>& WriteTools() {
  static const std::vector<WriteTool> tools = {
      {"delete_data", "/v2/data/delete", {{"delete_condition", "id = '1'"}}},
      {"insert_data",
       "/v2/data/embedding",
       {{"data", {{{"text", "a"}}}},
        {"embedding_source", "text"},
        {"embedding_config",
         {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}}}}}},
      {"update_data",
       "/v2/data/update",
       {{"update_values", "a = 1"}, {"update_condition", "id = '1'"}}},
  };
  return tools;
}

using testing::ScriptedClient;

// Uses a new registry for each call. The caller keeps its own shared pointer to the client, so the
// recorded requests can still be read after the registry is gone.
Json Call(const std::string& tool, std::shared_ptr<client::TarnwickClient> table,
          const Json& arguments) {
  mcp::ToolRegistry registry;
  RegisterTableWriteTools(registry, std::move(table));
  return testing::CallTool(registry, tool, arguments);
}

// The kind of key outranks its place: a top-level deleted_count of 7 beats data.deleted_rows of 8,
// yet data.deleted_rows of 8 beats a top-level deleted_rows of 6. Numeric strings count too, so "
// 6 " is reported as 6.
TEST(TableWriteToolTest, CountIsTakenFromWhereTheGatewayPutsIt) {
  const struct {
    std::string tool;
    // The member of the tool's payload, which may differ from the name the answer used.
    std::string count_key;
    Json answer;
    Json count;  // null when the answer holds none
  } cases[] = {
      // Under "data" before the top level, "<verb>_count" before "<verb>_rows",
      // both before a plain "count".
      {"delete_data",
       "deleted_count",
       {{"deleted_count", 7}, {"data", {{"deleted_count", 3}, {"deleted_rows", 8}, {"count", 9}}}},
       3},
      {"delete_data", "deleted_count", {{"deleted_count", 7}, {"data", {{"deleted_rows", 8}}}}, 7},
      {"delete_data",
       "deleted_count",
       {{"deleted_rows", 6}, {"count", 1}, {"data", {{"deleted_rows", 8}}}},
       8},
      {"delete_data", "deleted_count", {{"deleted_rows", " 6 "}, {"data", {{"count", 9}}}}, 6},
      {"delete_data", "deleted_count", {{"count", 1}, {"data", {{"count", 9}}}}, 9},
      {"delete_data", "deleted_count", {{"count", "12"}}, 12},
      // Each tool reads its own verb only.
      {"delete_data", "deleted_count", {{"inserted_count", 5}, {"updated_rows", 5}}, nullptr},
      {"insert_data",
       "inserted_count",
       {{"deleted_count", 5}, {"data", {{"inserted_rows", "4"}}}},
       4},
      {"insert_data", "inserted_count", {{"inserted_count", 2}, {"count", 9}}, 2},
      {"update_data", "updated_count", {{"updated_count", 4}, {"data", {{"count", 2}}}}, 4},
      {"update_data", "updated_count", {{"data", {{"updated_rows", 3}}}}, 3},
      {"update_data", "updated_count", {{"data", {{"total", 4}}}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.answer.dump());
    // The result is dereferenced directly, so every case must name a tool listed in WriteTools().
    const WriteTool& tool = *std::find_if(WriteTools().begin(), WriteTools().end(),
                                          [&](const WriteTool& t) { return t.name == c.tool; });
    Json answer = c.answer;
    // Added here so that the cases list only what matters to the count; raw_result is compared
    // with this member included.
    answer["success"] = true;
    auto client = std::make_shared<ScriptedClient>(ScriptedClient::Answer(200, answer.dump()));
    const Json payload = Call(tool.name, client, tool.valid_arguments)["structuredContent"];
    // The key must be present even when the count is null. Checking first also matters because
    // `payload` is const, and a const operator[] may not be used on a missing key.
    ASSERT_TRUE(payload.contains(c.count_key));
    EXPECT_EQ(payload[c.count_key], c.count);
    EXPECT_EQ(payload["raw_result"], answer);
  }
}

// Reads the timeout from the recorded request, so nothing really waits: 600'000 ms is ten minutes.
TEST(TableWriteToolTest, OnlyInsertWaitsTenMinutes) {
  for (const auto& tool : WriteTools()) {
    auto client = std::make_shared<ScriptedClient>(ScriptedClient::Answer(200, "{}"));
    Json result = Call(tool.name, client, tool.valid_arguments);
    // Stops here on a mismatch, since the next line indexes the first request.
    ASSERT_EQ(client->requests().size(), 1u) << tool.name;
    const client::HttpRequest& request = client->requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, tool.path);
    EXPECT_EQ(request.timeout, tool.name == "insert_data" ? std::chrono::milliseconds(600'000)
                                                          : client::kDefaultTimeout)
        << tool.name;
    // The body sent is the body echoed.
    EXPECT_EQ(Json::parse(*request.json_body),
              result["structuredContent"]["debug_info"]["request_payload"]);
  }
}

TEST(TableWriteToolTest, ArgumentsAreCheckedBeforeAnyRequest) {
  for (const auto& tool : WriteTools()) {
    // One object serves two tools: update_data gets blank values, and delete_data gets no
    // condition.
    Json invalid = tool.name == "insert_data" ? Json{{"data", Json::array()},
                                                     {"embedding_source", ""},
                                                     {"embedding_config", Json::array()}}
                                              : Json{{"update_values", ""}};
    // The client is ready to answer, so an empty request list shows that the call was refused
    // before sending.
    auto client = std::make_shared<ScriptedClient>(ScriptedClient::Answer(200, "{}"));
    Json checked = Call(tool.name, client, invalid)["structuredContent"];
    EXPECT_EQ(checked["success"], false);
    EXPECT_EQ(checked["debug_info"]["request_payload"], Json::object());
    // No request means no answer, hence no status to report.
    EXPECT_FALSE(checked.contains("api_status_code"));
    EXPECT_EQ(checked["tool"], tool.name);
    EXPECT_TRUE(client->requests().empty()) << tool.name;
  }
}

}  // namespace
}  // namespace tarnwick::tools
