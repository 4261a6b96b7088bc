// The result envelope shared by every tool family: payload -> CallToolResult,
// reading gateway bodies, finding the gateway's own error text, the table
// payload builders and the table family's gateway outcome rule.
// Stateless; safe from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/api.h"
#include "util/json.h"

namespace tarnwick::tools {

using Clock = std::chrono::steady_clock;

// The MCP tool result: one pretty-printed text item, the payload as structured
// content, and isError exactly when the payload's `success` is boolean false.
Json to_calltool_result(Json payload);

// The body as JSON when it parses (any kind), else {"raw": text}.
Json parse_json_or_raw(std::string_view text);

// The gateway's own message: `error` (string, or object with `message`), then
// `message`, then `detail`; each trimmed and only when not blank.
std::optional<std::string> extract_api_error_message(const Json& body);

std::uint64_t ElapsedMillis(Clock::time_point start);
double ElapsedMillisFloat(Clock::time_point start);

// Table-family payloads.
Json base_payload(std::string_view tool, bool success, std::uint64_t processing_time_ms,
                  const Json& request_payload);
Json build_error_payload(std::string_view tool, std::uint64_t processing_time_ms,
                         const Json& request_payload, std::string_view message,
                         std::optional<std::uint16_t> status);
Json build_success_payload(std::string_view tool, std::uint64_t processing_time_ms,
                           const Json& request_payload, std::optional<std::uint16_t> status,
                           Json extra);

inline constexpr std::string_view kTableNotConfigured =
    "TABLE endpoint is not configured (TARNWICK_TABLE_ENDPOINT)";
inline constexpr std::string_view kStorageNotConfigured =
    "STORAGE endpoint is not configured (TARNWICK_STORAGE_ENDPOINT)";

// Replaces the `{}` placeholders of a message template in order.
std::string FillTemplate(std::string_view templ, std::initializer_list<std::string_view> values);

struct TableCall {
  std::string_view tool;
  Clock::time_point start;
  std::string_view send_failure;  // e.g. "Scan request failed: {}"
  std::string_view api_error;     // e.g. "Scan API error ({}): {}"
};

// The table family's gateway outcome rule: sends `request`, classifies the
// answer by status and `success`, and returns the final table payload. On
// success `extras(parsed_body)` gives the tool's extra members. `extras` is
// taken by reference: g++ 12 can destroy a temporary that is converted into a
// by-value coroutine parameter twice.
asio::awaitable<Json> RunTableRequest(const TableCall& call, client::TarnwickClient& client,
                                      client::HttpRequest request, const Json& request_payload,
                                      const std::function<Json(const Json& parsed)>& extras,
                                      std::stop_token stop);

}  // namespace tarnwick::tools
