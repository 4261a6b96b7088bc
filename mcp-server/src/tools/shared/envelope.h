// The result envelope shared by every tool family: payload -> CallToolResult,
// reading gateway bodies, finding the gateway's own error text, timing and
// message templates.
// Stateless; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/tool_result.h"
#include "util/json.h"

namespace tarnwick::tools {

using Clock = std::chrono::steady_clock;

// The MCP tool result of a payload: isError exactly when the payload's
// `success` is boolean false (see mcp/tool_result.h for how it is written).
mcp::CallToolResult to_calltool_result(Json payload);

// The body as JSON when it parses (any kind), else {"raw": text}.
Json parse_json_or_raw(std::string_view text);

// The gateway's own message: `error` (string, or object with `message`), then
// `message`, then `detail`; each trimmed and only when not blank.
std::optional<std::string> extract_api_error_message(const Json& body);

std::uint64_t ElapsedMillis(Clock::time_point start);
double ElapsedMillisFloat(Clock::time_point start);

// Replaces the `{}` placeholders of a message template in order.
std::string FillTemplate(std::string_view templ, std::initializer_list<std::string_view> values);

}  // namespace tarnwick::tools
