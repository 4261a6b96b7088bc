#include "tools/table_write.h"

#include <gtest/gtest.h>

namespace tarnwick::tools {
namespace {

// Each case: arguments as the agent would send them, then either the body or
// the check's message.
struct Case {
  const char* name;
  Json arguments;
  Json body;  // null when a check fails
  std::string message;
};

template <class Args>
void RunCases(const std::vector<Case>& cases,
              tl::expected<Json, std::string> (*build)(const Args&)) {
  for (const auto& c : cases) {
    auto decoded = args::DecodeArgs<Args>(c.arguments);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    auto body = build(*decoded);
    if (c.body.is_null()) {
      ASSERT_FALSE(body) << c.name << ": " << body->dump();
      EXPECT_EQ(body.error(), c.message) << c.name;
    } else {
      ASSERT_TRUE(body) << c.name << ": " << body.error();
      EXPECT_EQ(DumpCompact(*body), DumpCompact(c.body)) << c.name;
    }
  }
}

TEST(TableWriteBodyTest, Delete) {
  const std::string refuse = "delete_condition is empty. To delete ALL rows, set allow_all=true.";
  RunCases<DeleteDataArgs>(
      {
          {"no arguments", Json::object(), nullptr, refuse},
          {"blank condition", {{"delete_condition", " \t "}}, nullptr, refuse},
          {"null condition", {{"delete_condition", nullptr}, {"allow_all", false}}, nullptr, refuse},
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

TEST(TableWriteBodyTest, Update) {
  const std::string refuse = "update_condition is empty. To update ALL rows, set allow_all=true.";
  RunCases<UpdateDataArgs>(
      {
          {"blank values win over a valid condition",
           {{"update_values", "  "}, {"update_condition", "id = 1"}},
           nullptr,
           "update_values must not be empty"},
          {"blank values win over a missing condition", {{"update_values", "\xE3\x80\x80"}}, nullptr,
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

TEST(TableWriteBodyTest, Insert) {
  const Json config = Json::array({{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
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
           {{"data", {{{"text", "a"}}}}, {"embedding_source", "text"}, {"embedding_config", Json::array()}},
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

}  // namespace
}  // namespace tarnwick::tools
