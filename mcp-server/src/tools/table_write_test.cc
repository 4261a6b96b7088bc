/*
 * Covers the delete, insert and update tools from argument decoding to the payload returned. The
 * body tests feed decoded arguments to the request builders and compare bodies or refusal
 * messages. The tool tests loop over a shared table that gives each tool's path, valid arguments
 * and ranked count locations, calling each tool through a registry. A scripted client supplies the
 * answer and records what was sent, while a null client plays the unconfigured endpoint.
 */
#include "tools/table_write.h"

#include <gtest/gtest.h>

#include "scripted_client.h"

namespace tarnwick::tools {
namespace {

// Each case: arguments as the agent would send them, then either the body or
// the check's message.
struct Case {
  const char* name;
  // Goes through the real decoder, so a case may omit members or set them to null.
  Json arguments;
  Json body;  // null when a check fails
  // Read only for refusals; it stays empty where a body is expected.
  std::string message;
};

// `build` returns either a body or a message, and the case's `body` decides which is demanded. An
// ASSERT that fails leaves this function, so later cases in the same list do not run.
template <class Args>
void RunCases(const std::vector<Case>& cases,
              tl::expected<Json, std::string> (*build)(const Args&)) {
  for (const auto& c : cases) {
    auto decoded = args::DecodeArgs<Args>(c.arguments);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    auto body = build(*decoded);
    if (c.body.is_null()) {
      // Has to stop on failure: reading error() while a body is held is not allowed.
      ASSERT_FALSE(body) << c.name << ": " << body->dump();
      EXPECT_EQ(body.error(), c.message) << c.name;
    } else {
      ASSERT_TRUE(body) << c.name << ": " << body.error();
      // Compares the written text, so a number that changed from 1 to 1.0 would show although the
      // two compare equal as Json values.
      EXPECT_EQ(DumpCompact(*body), DumpCompact(c.body)) << c.name;
    }
  }
}

// With allow_all=true a blank condition yields the empty object, meaning no restriction, whereas a
// real condition is still sent. Without it, missing, blank and null conditions are all refused in
// the same words.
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
      &build_delete_request);
}

// Blank values are reported first, whether the condition is good or missing. A blank condition
// with allow_all=true is left out of the body altogether, not sent as an empty string.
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
      &build_update_request);
}

// Each refusal case leaves the later fields bad where it can, which pins the order data, source,
// config. The last case shows that rows are passed through without inspection: even a plain string
// among them is accepted.
TEST(TableWriteBodyTest, Insert) {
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
      &build_insert_request);
}

struct WriteTool {
  std::string name;
  std::string path;
  Json valid_arguments;
  // Where the payload reports the count, whichever path of the answer supplied it.
  std::string count_key;
  // Highest priority first; the count test relies on this order. A dot separates an outer member
  // from an inner one.
  std::vector<std::string> count_paths;
};

// Built once and shared, so the loops below can hold references to its rows.
const std::vector<WriteTool>& WriteTools() {
  static const std::vector<WriteTool> tools = {
      {"delete_data",
       "/v2/data/delete",
       {{"delete_condition", "id = '1'"}},
       "deleted_count",
       {"data.deleted_count", "deleted_count", "data.deleted_rows", "deleted_rows", "data.count",
        "count"}},
      {"insert_data",
       "/v2/data/embedding",
       {{"data", {{{"text", "a"}}}},
        {"embedding_source", "text"},
        {"embedding_config",
         {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}}}}},
       "inserted_count",
       {"data.inserted_count", "inserted_count", "data.inserted_rows", "inserted_rows",
        "data.count", "count"}},
      {"update_data",
       "/v2/data/update",
       {{"update_values", "a = 1"}, {"update_condition", "id = '1'"}},
       "updated_count",
       {"data.updated_count", "updated_count", "data.updated_rows", "updated_rows", "data.count",
        "count"}},
  };
  return tools;
}

using testing::ScriptedClient;

// `table` may be null, which is how the tests stand in for a missing endpoint.
Json Call(const std::string& tool, std::shared_ptr<client::TarnwickClient> table,
          const Json& arguments) {
  mcp::ToolRegistry registry;
  RegisterTableWriteTools(registry, std::move(table));
  return testing::CallTool(registry, tool, arguments);
}

// Puts `value` at a dotted path of `answer`.
void SetPath(Json& answer, const std::string& path, const Json& value) {
  // A pointer, because it moves down one level per dot. For "data.deleted_count" the dot is at 4,
  // so the loop steps into "data", sets `begin` to 5 and leaves "deleted_count" for the final
  // assignment. A path without a dot skips the loop. Missing parents are created, since operator[]
  // turns a null value into an object.
  Json* at = &answer;
  std::size_t begin = 0;
  for (std::size_t dot; (dot = path.find('.', begin)) != std::string::npos; begin = dot + 1) {
    at = &(*at)[path.substr(begin, dot - begin)];
  }
  (*at)[path.substr(begin)] = value;
}

// Tries every rank in turn. For delete_data with i = 2, data.deleted_rows holds 12, the three
// lower-ranked paths hold 99 and the two higher ones are absent, so 12 must come back.
TEST(TableWriteToolTest, CountComesFromTheFirstPathThatHoldsOne) {
  for (const auto& tool : WriteTools()) {
    for (std::size_t i = 0; i < tool.count_paths.size(); ++i) {
      // The path under test holds 10+i, every later path a decoy.
      Json answer = {{"success", true}};
      // Higher-ranked paths stay unset, as any of them would rightly win over the one under test.
      for (std::size_t later = i + 1; later < tool.count_paths.size(); ++later) {
        SetPath(answer, tool.count_paths[later], 99);
      }
      // Odd ranks hold a padded string, such as " 13 " for i = 3, so text is covered along with
      // plain numbers; the payload must give the number either way.
      SetPath(answer, tool.count_paths[i],
              i % 2 ? Json(" " + std::to_string(10 + i) + " ") : Json(10 + i));
      auto client = std::make_shared<ScriptedClient>(ScriptedClient::Answer(200, answer.dump()));
      Json payload = Call(tool.name, client, tool.valid_arguments)["structuredContent"];
      EXPECT_EQ(payload[tool.count_key], 10 + i) << tool.name << " " << tool.count_paths[i];
      // The padded string must still be a string here: converting the count may not alter the
      // echoed answer.
      EXPECT_EQ(payload["raw_result"], answer) << tool.name;
    }
    // None of the ranked paths exists in this answer, and "total" must not be taken for a count.
    auto client =
        std::make_shared<ScriptedClient>(ScriptedClient::Answer(200, R"({"data":{"total":4}})"));
    Json payload = Call(tool.name, client, tool.valid_arguments)["structuredContent"];
    // contains() has to come first: `payload` is not const, so operator[] would add a missing key
    // as null and hide its absence.
    EXPECT_TRUE(payload.contains(tool.count_key) && payload[tool.count_key].is_null()) << tool.name;
  }
}

// Also pins one POST per call to the tool's own path. The timeout is read from the request, so the
// test itself does not wait.
TEST(TableWriteToolTest, OnlyInsertWaitsTenMinutes) {
  for (const auto& tool : WriteTools()) {
    auto client = std::make_shared<ScriptedClient>(ScriptedClient::Answer(200, "{}"));
    Json result = Call(tool.name, client, tool.valid_arguments);
    // Guards the index below, which needs at least one recorded request.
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

TEST(TableWriteToolTest, ConfigurationIsCheckedBeforeTheArguments) {
  for (const auto& tool : WriteTools()) {
    // Arguments that fail their own check still report the missing endpoint first.
    Json invalid = tool.name == "insert_data" ? Json{{"data", Json::array()},
                                                     {"embedding_source", ""},
                                                     {"embedding_config", Json::array()}}
                                              : Json{{"update_values", ""}};
    // The arguments are bad as well, so the error text reveals which check ran first.
    Json payload = Call(tool.name, nullptr, invalid)["structuredContent"];
    EXPECT_EQ(payload["error"], "TABLE endpoint is not configured (TARNWICK_TABLE_ENDPOINT)")
        << tool.name;
    EXPECT_EQ(payload["debug_info"]["request_payload"], Json::object());
    // Nothing was sent, so there is no status to pass on.
    EXPECT_FALSE(payload.contains("api_status_code"));
    EXPECT_EQ(payload["tool"], tool.name);

    auto client = std::make_shared<ScriptedClient>(ScriptedClient::Answer(200, "{}"));
    // The same arguments, now with a client present: the refusal can come only from the arguments,
    // and the client must have seen no request.
    Json checked = Call(tool.name, client, invalid)["structuredContent"];
    EXPECT_EQ(checked["success"], false);
    EXPECT_EQ(checked["debug_info"]["request_payload"], Json::object());
    EXPECT_TRUE(client->requests().empty()) << tool.name;
  }
}

}  // namespace
}  // namespace tarnwick::tools
