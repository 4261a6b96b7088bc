// The table family's payloads, its use of the gateway-answer rule and its
// readers of answers, shared by the table read and write tools. Every table payload carries
// `success`, `tool`, `timestamp` (integer milliseconds), `processing_time_ms` (integer) and
// `debug_info.request_payload`. Stateless; safe from any thread.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "client/api.h"
#include "tools/shared/envelope.h"
#include "util/json.h"

namespace tarnwick::tools {

Json BasePayload(std::string_view tool, bool success, std::uint64_t processing_time_ms,
                 const Json& request_payload);
Json build_error_payload(std::string_view tool, std::uint64_t processing_time_ms,
                         const Json& request_payload, std::string_view message,
                         std::optional<std::uint16_t> status);
Json build_success_payload(std::string_view tool, std::uint64_t processing_time_ms,
                           const Json& request_payload, std::optional<std::uint16_t> status,
                           Json extra);

struct TableCall {
  std::string_view tool;
  Clock::time_point start;
  std::string_view send_failure;  // e.g. "Scan request failed: {}"
  std::string_view api_error;     // e.g. "Scan API error ({}): {}"
};

// Sends `request`, judges the answer by the gateway-answer rule (non-JSON
// bodies kept raw, `success: false` consulted) and returns the final table
// payload. On success `extras(body)` gives the tool's extra members; it may
// move parts out of the parsed body, which is dropped afterwards. The body's
// text is freed before `extras` runs. `extras` is taken by reference: g++ 12
// can destroy a temporary that is converted into a by-value coroutine
// parameter twice.
asio::awaitable<Json> RunTableRequest(const TableCall& call, client::TarnwickClient& client,
                                      client::HttpRequest request, const Json& request_payload,
                                      const std::function<Json(Json& body)>& extras,
                                      std::stop_token stop);

// The first integer found at the dotted key paths, in order: a JSON integer
// that fits int64, or a string holding one (trimmed, optional sign).
std::optional<std::int64_t> extract_count(const Json& answer,
                                          std::initializer_list<std::string_view> paths);

// Rows at data.data (the first inner array when its first element is an
// array), else data.results, else results; copies, unchanged.
std::vector<Json> extract_scan_rows(const Json& answer);
// The same rows as one array, moved out of `answer` (null is left in place).
Json TakeScanRows(Json& answer);

}  // namespace tarnwick::tools
