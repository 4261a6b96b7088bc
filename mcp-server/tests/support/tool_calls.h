// Helpers for whole-program tests that call tools on a started server binary:
// start a process that has already been initialized, and pull the structured
// payload out of a tools/call answer. Stateless; call from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "fake_gateway.h"
#include "mcp_process.h"
#include "util/json.h"

namespace tarnwick::testing {

// A server process with exactly `env` (plus PATH and HOME), past initialize.
std::unique_ptr<McpProcess> StartInitialized(std::map<std::string, std::string> env);

// The structuredContent of a tools/call answer. Records a test failure when
// the answer has no result or when isError does not mirror the payload's
// `success`.
Json ToolPayload(const Json& response);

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
