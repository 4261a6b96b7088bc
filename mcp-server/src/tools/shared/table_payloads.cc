/*
 * Builds the table tools' payloads and runs their requests from sending to final payload. A
 * request is sent, its answer judged by the shared rule, and either an error payload or a success
 * payload with tool-specific members is returned. The readers at the end pull counts and rows out
 * of an answer's tree, by copy or by move.
 */
#include "tools/shared/table_payloads.h"

#include <utility>

#include "tools/shared/gateway_answer.h"
#include "util/clock.h"
#include "util/json_readers.h"

namespace tarnwick::tools {

Json BasePayload(std::string_view tool, bool success, std::uint64_t processing_time_ms,
                 const Json& request_payload) {
  Json payload = Json::object();
  payload["success"] = success;
  payload["tool"] = std::string(tool);
  payload["timestamp"] = util::UnixMillisNow();
  payload["processing_time_ms"] = processing_time_ms;
  payload["debug_info"] = Json{{"request_payload", request_payload}};
  return payload;
}

Json build_error_payload(std::string_view tool, std::uint64_t processing_time_ms,
                         const Json& request_payload, std::string_view message,
                         std::optional<std::uint16_t> status) {
  Json payload = BasePayload(tool, false, processing_time_ms, request_payload);
  payload["error"] = std::string(message);
  // Without a status the member is left out, not written as null.
  if (status) payload["api_status_code"] = *status;
  return payload;
}

Json build_success_payload(std::string_view tool, std::uint64_t processing_time_ms,
                           const Json& request_payload, std::optional<std::uint16_t> status,
                           Json extra) {
  Json payload = BasePayload(tool, true, processing_time_ms, request_payload);
  // Success payloads keep `error` as an explicit null, so the member exists in both shapes.
  payload["error"] = nullptr;
  if (status) payload["api_status_code"] = *status;
  if (extra.is_object()) {
    // Extra members are written last and replace base members of the same name; an `extra` that is
    // not an object adds nothing.
    for (auto& [key, value] : extra.items()) payload[key] = std::move(value);
  }
  return payload;
}

// The reference parameters are read again after the request is awaited, so what they refer to,
// including the text behind the views in `call`, must live until the coroutine finishes.
asio::awaitable<Json> RunTableRequest(const TableCall& call, client::TarnwickClient& client,
                                      client::HttpRequest request, const Json& request_payload,
                                      const std::function<Json(Json& body)>& extras,
                                      std::stop_token stop) {
  auto result = co_await client.Send(std::move(request), stop);
  auto judged = JudgeGatewayAnswer(std::move(result), {call.send_failure, call.api_error});
  // Past this point only the tree is read: a large answer's decoded text goes
  // back before the payload is built from it.
  if (judged) std::string().swap(judged->text);
  if (!judged) {
    co_return build_error_payload(call.tool, ElapsedMillis(call.start), request_payload,
                                  judged.error().message, judged.error().status);
  }
  // An empty function means that the tool has no members to add.
  Json extra = extras ? extras(judged->body) : Json::object();
  co_return build_success_payload(call.tool, ElapsedMillis(call.start), request_payload,
                                  judged->status, std::move(extra));
}

std::optional<std::int64_t> extract_count(const Json& answer,
                                          std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    const Json* value = util::AtPath(answer, path);
    // A path that is missing and a value that is not an integer are treated alike: the next path
    // is tried.
    if (auto count = value ? util::ReadInt64(*value) : std::nullopt) return count;
  }
  return std::nullopt;
}

std::vector<Json> extract_scan_rows(const Json& answer) {
  const Json* rows = util::FindRowArray(answer, /*flat_data=*/true);
  if (rows == nullptr) return {};
  return std::vector<Json>(rows->begin(), rows->end());
}

Json TakeScanRows(Json& answer) {
  const Json* rows = util::FindRowArray(answer, /*flat_data=*/true);
  // No row array gives an empty array, so callers can iterate without a null check.
  if (rows == nullptr) return Json::array();
  // FindRowArray only reads, but the array it found belongs to `answer`,
  // which the caller lets us change.
  return std::move(*const_cast<Json*>(rows));
}

}  // namespace tarnwick::tools
