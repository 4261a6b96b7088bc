// Helpers for whole-program tests that call tools on a started server binary:
// start a process that has already been initialized, and pull the structured
// payload out of a tools/call answer. Stateless; call from the test thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "mcp_process.h"

namespace tarnwick::testing {

// A server process with exactly `env` (plus PATH and HOME), past initialize.
std::unique_ptr<McpProcess> StartInitialized(std::map<std::string, std::string> env);

// The structuredContent of a tools/call answer. Records a test failure when
// the answer has no result or when isError does not mirror the payload's
// `success`.
Json ToolPayload(const Json& response);

}  // namespace tarnwick::testing
