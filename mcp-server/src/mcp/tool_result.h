// A tool call's outcome and the one place that knows how its answer is
// written: the MCP CallToolResult
//   {"content":[{"text":TEXT,"type":"text"}],"isError":B,"structuredContent":PAYLOAD}
// where TEXT is the payload pretty-printed (two spaces) and PAYLOAD the payload
// compact, both written from the one payload tree. The result is kept as its
// payload until it is written, so a large answer is never held as a JSON tree
// and as text at once, and the pretty text is escaped while it is written
// instead of being built and then escaped again.
// Plain values; the functions are stateless and safe from any thread.
#pragma once

#include <string>

#include "util/json.h"

namespace tarnwick::mcp {

// The implicit noexcept members reach the JSON library's destructor, which
// may allocate (it flattens nested values to avoid recursion): running out of
// memory there ends the process, as it would anywhere else.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct CallToolResult {
  Json payload;
  bool is_error = false;
};

// The JSON-RPC answer line {"jsonrpc":"2.0","id":ID,"result":{...}} without
// its newline, allocated once at its exact size.
std::string CallToolResultLine(const Json& id, const CallToolResult& result);

}  // namespace tarnwick::mcp
