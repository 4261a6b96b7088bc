// Fixture for whole-program tests of the TABLE tools against the fake
// gateway. Call from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "tool_calls.h"

namespace tarnwick::testing {

// Fixture for the TABLE tools: a fake gateway and a server whose TABLE
// endpoint points at `endpoint`, with the API key "key-1".
class TableEndpointTest : public ::testing::Test {
 protected:
  McpProcess& Start(const std::string& endpoint,
                    std::map<std::string, std::string> extra_env = {}) {
    extra_env["TARNWICK_API_KEY"] = "key-1";
    extra_env["TARNWICK_TABLE_ENDPOINT"] = endpoint;
    process_ = StartInitialized(std::move(extra_env));
    return *process_;
  }
  static Json Payload(const Json& response) { return ToolPayload(response); }

  FakeGateway gw_;
  std::unique_ptr<McpProcess> process_;
};

}  // namespace tarnwick::testing
