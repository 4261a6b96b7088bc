// Gateway faults through the binary: a gateway that closes a kept-alive
// connection after reading a request (the request must reach it once), an
// endpoint URL without a scheme, and what the gateway client writes to the
// log (one line per request, a warning per failure, never a secret).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "client/api.h"
#include "fake_gateway.h"
#include "mcp_process.h"
#include "raw_peer.h"
#include "refusing_port.h"
#include "scoped_temp_dir.h"
#include "tool_calls.h"

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The second call of each case goes out on the connection the first one left
// open; the gateway reads it whole and closes without a byte of answer.
TEST(SendOnceTest, WriteClosedBeforeItsAnswerReachesTheGatewayOnce) {
  struct Case {
    std::string name, endpoint_variable;
    std::string warm_tool;
    Json warm_arguments;
    std::string tool;
    Json arguments;
    std::string error_prefix, request_line;
  };
  const std::vector<Case> cases = {
      {"insert_data", "TARNWICK_TABLE_ENDPOINT", "get_schema", Json::object(), "insert_data",
       Json::parse(R"({"data":[{"text":"a"}],"embedding_source":"text",
                      "embedding_config":[{"embedding_type":"sparse","embedding_target":"sv"}]})"),
       "Insert data request failed: ", "POST /v2/data/embedding HTTP/1.1"},
      {"delete_data", "TARNWICK_TABLE_ENDPOINT", "get_schema", Json::object(), "delete_data",
       Json{{"delete_condition", "id = '1'"}},
       "Delete request failed: ", "POST /v2/data/delete HTTP/1.1"},
      {"upload_object", "TARNWICK_STORAGE_ENDPOINT", "list_objects", Json::object(),
       "upload_object", Json{{"filename", "up.bin"}},
       "Upload request failed: HTTP request failed: ", "POST /v1/storage/object HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir temp("tarnwick-send-once");
    std::ofstream(temp.path() / "up.bin", std::ios::binary) << std::string(100'000, 'u');
    RawPeer peer({RawPeer::Answer(R"({"success":true,"data":{}})"), RawPeer::Close()});
    auto p = StartInitialized({{"TARNWICK_API_KEY", "key-1"},
                               {c.endpoint_variable, peer.base_url()},
                               {"TARNWICK_TEMP_DIR", temp.path().string()}});
    p->CallTool(c.warm_tool, c.warm_arguments);
    ASSERT_EQ(peer.request_lines().size(), 1u);

    Json payload = ToolPayload(p->CallTool(c.tool, c.arguments));
    EXPECT_EQ(payload["success"], false);
    EXPECT_EQ(payload["error"], c.error_prefix + std::string(client::kClosedBeforeAnswer));
    const auto lines = peer.request_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.request_line);
    p->CloseStdin();
    EXPECT_EQ(p->WaitExit(), 0);
    EXPECT_THAT(p->Stderr(), HasSubstr("WARN tarnwick_mcp_server::client: gateway POST " +
                                       c.request_line.substr(5, c.request_line.find(' ', 5) - 5) +
                                       " failed after "));
  }
}

// Without a scheme curl would guess http:// and send the key in the clear.
TEST(EndpointSchemeTest, UrlWithoutSchemeWarnsOnceAndFailsEachRequestUnsent) {
  auto p = StartInitialized(
      {{"TARNWICK_API_KEY", "key-1"}, {"TARNWICK_TABLE_ENDPOINT", "gateway.example.com/table"}});
  for (int i = 0; i < 2; ++i) {
    Json payload = ToolPayload(p->CallTool("get_schema"));
    EXPECT_EQ(payload["success"], false);
    EXPECT_THAT(payload["error"].get<std::string>(),
                HasSubstr(std::string(client::kMissingScheme)));
  }
  p->CloseStdin();
  ASSERT_EQ(p->WaitExit(), 0);
  const std::string err = p->Stderr();
  const std::string warning =
      "WARN tarnwick_mcp_server::client: TABLE endpoint URL has no http:// or https:// scheme: "
      "its requests will fail without being sent";
  const auto first = err.find(warning);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
}

TEST(GatewayLoggingTest, DebugLinePerRequestWarnPerFailureNoSecretEvenAtTrace) {
  FakeGateway gw;
  gw.Reply("GET", "/v2/data/schema", 200, R"({"success":true,"data":{"columns":[]}})");
  RefusingPort refusing;
  auto p = StartInitialized({{"TARNWICK_API_KEY", "secret-key-123"},
                             {"TARNWICK_TABLE_ENDPOINT", gw.base_url()},
                             {"TARNWICK_STORAGE_ENDPOINT", refusing.url()},
                             {"TARNWICK_MCP_LOG_LEVEL", "trace"},
                             {"http_proxy", "http://proxy-user:proxy-pass@127.0.0.1:9"},
                             {"no_proxy", "127.0.0.1"}});
  EXPECT_EQ(ToolPayload(p->CallTool("get_schema"))["success"], true);
  EXPECT_EQ(ToolPayload(p->CallTool("download_object",
                                    {{"object_key", "private/q3-secret.pdf"}}))["success"],
            false);
  p->CloseStdin();
  ASSERT_EQ(p->WaitExit(), 0);
  const std::string err = p->Stderr();

  EXPECT_THAT(err, HasSubstr("DEBUG tarnwick_mcp_server::client: TABLE endpoint requests go "
                             "through the proxy http://127.0.0.1:9 (from http_proxy), except for "
                             "hosts in no_proxy"));
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(DEBUG tarnwick_mcp_server::client: gateway GET /v2/data/schema -> 200 )"
                      R"(\(0 bytes sent, \d+ bytes received, \d+ ms\))")))
      << err;
  EXPECT_TRUE(std::regex_search(
      err, std::regex(R"(WARN tarnwick_mcp_server::client: gateway GET /v1/storage/object )"
                      R"(failed after \d+ ms: Couldn't connect to server)")))
      << err;
  for (const char* secret : {"secret-key-123", "proxy-pass", "proxy-user", "q3-secret"}) {
    EXPECT_THAT(err, Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace tarnwick::testing
