/*
 * Starts servers through the initialize handshake and unpacks tool answers for tests.
 */
#include "tool_calls.h"

#include <gtest/gtest.h>

#include <utility>

namespace tarnwick::testing {

std::unique_ptr<McpProcess> StartInitialized(std::map<std::string, std::string> env) {
  auto process = std::make_unique<McpProcess>(McpProcess::Options{.env = std::move(env)});
  process->Initialize();
  return process;
}

Json ToolPayload(const Json& response) {
  EXPECT_TRUE(response.contains("result")) << response;
  const Json& result = response["result"];
  // With success true, isError must be false, and the reverse; a mismatch is recorded but the
  // payload is still returned.
  EXPECT_EQ(result["isError"], !result["structuredContent"]["success"].get<bool>());
  return result["structuredContent"];
}

}  // namespace tarnwick::testing
