/*
 * Checks the directly written answer line against two references: a literal spelled out by hand,
 * and the same result built as a JSON tree and serialized whole. The literal pins member order and
 * text escaping; the tree comparison extends the check to awkward payloads and ids.
 */
#include "mcp/tool_result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json_text.h"
#include "mcp/jsonrpc.h"

namespace tarnwick::mcp {
namespace {

TEST(CallToolResultLineTest, WritesTheResultMembersInTheirOrder) {
  const CallToolResult result{Json{{"success", false}, {"rows", Json::array()}, {"error", "실패"}},
                              true};
  EXPECT_EQ(CallToolResultLine(7, result),
            R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"{\n  \"error\": \"실패\",\n)"
            R"(  \"rows\": [],\n  \"success\": false\n}","type":"text"}],"isError":true,)"
            R"("structuredContent":{"error":"실패","rows":[],"success":false}}})");
}

// The line as it was written before: the result built as a tree around the
// pretty text, then the whole tree written compact.
std::string TreeLine(const Json& id, const CallToolResult& result) {
  Json tree = Json::object();
  // Object keys come out sorted, so assigning structuredContent before isError still gives
  // content, isError, structuredContent.
  tree["content"] =
      Json::array({Json{{"type", "text"}, {"text", testing::DumpJsonPretty(result.payload)}}});
  tree["structuredContent"] = result.payload;
  tree["isError"] = result.is_error;
  return ResultLine(id, tree);
}

TEST(CallToolResultLineTest, SameBytesAsWritingTheResultTree) {
  // The "doc\x1e" literal is split so that the hex escape does not swallow the 1. The malformed
  // UTF-8 covers cut-off three- and four-byte sequences, a stray 0xFF and an encoded surrogate.
  const std::vector<Json> payloads = {
      Json::object(),
      Json::array({1, "two", nullptr}),
      "just text",
      Json{
          {"rows", Json::array({Json{{"id",
                                      "doc\x1e"
                                      "1"},
                                     {"text", "line\nquote\" back\\slash \t tab \x01 \xE2\x80\xA8"},
                                     {"score", 0.1}}})},
          {"total_count", std::numeric_limits<std::uint64_t>::max()},
          {"min", std::numeric_limits<std::int64_t>::min()},
          {"floats", Json::array({1.0, -0.0, 1e21, 1e-7})},
          {"bad utf-8", "\xE4\xB8 \xFF \xED\xA0\x80 \xF0\x9F\x98"},
          {"\xC0 key", Json::object()},
          {"success", true}},
  };
  const std::vector<Json> ids = {0, -5, "id \"quoted\"\n",
                                 std::numeric_limits<std::int64_t>::max()};
  for (const Json& payload : payloads) {
    for (bool is_error : {false, true}) {
      const CallToolResult result{payload, is_error};
      for (const Json& id : ids) {
        // Equality includes the length, so a size measured too large would show up here as
        // trailing NUL bytes.
        EXPECT_EQ(CallToolResultLine(id, result), TreeLine(id, result)) << payload << " " << id;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::mcp
