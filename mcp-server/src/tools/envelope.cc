/*
 * Turns one gateway exchange into the JSON a tool call returns. RunTableRequest sends the request,
 * decodes and parses the body, decides between success and failure, and hands over to one of two
 * builders that share base_payload. Gateway failures become payloads with `success` false rather
 * than exceptions, and to_calltool_result later derives isError from that same member. Nothing
 * here keeps state between calls.
 */
#include "tools/envelope.h"

#include <utility>

namespace tarnwick::tools {

// A payload that is not an object, or whose `success` is missing or not boolean, counts as no
// error.
Json to_calltool_result(Json payload) {
  bool is_error = false;
  if (payload.is_object()) {
    auto it = payload.find("success");
    if (it != payload.end() && it->is_boolean()) is_error = !it->get<bool>();
  }
  // The text has to be dumped before payload is moved into structuredContent below.
  std::string text;
  try {
    text = DumpPretty(payload);
  } catch (const Json::exception&) {
    text = DumpCompact(payload);
  }
  Json result = Json::object();
  result["content"] = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
  result["structuredContent"] = std::move(payload);
  result["isError"] = is_error;
  return result;
}

// A body `oops` becomes {"raw": "oops"}. extract_api_error_message finds no message under that
// key, so RunTableRequest then falls back to its template.
Json parse_json_or_raw(std::string_view text) {
  if (auto parsed = ParseBounded(text)) return std::move(*parsed);
  return Json{{"raw", std::string(text)}};
}

namespace {

std::optional<std::string> NonBlankString(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string trimmed = Trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// A blank or non-string candidate does not end the search: {"error": {"message": " "}, "detail":
// "no table"} yields "no table".
std::optional<std::string> extract_api_error_message(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  if (auto it = body.find("error"); it != body.end()) {
    if (auto text = NonBlankString(*it)) return text;
    if (it->is_object()) {
      if (auto m = it->find("message"); m != it->end()) {
        if (auto text = NonBlankString(*m)) return text;
      }
    }
  }
  for (const char* key : {"message", "detail"}) {
    if (auto it = body.find(key); it != body.end()) {
      if (auto text = NonBlankString(*it)) return text;
    }
  }
  return std::nullopt;
}

// Whole milliseconds, cut rather than rounded: 1.9 ms gives 1, where ElapsedMillisFloat gives 1.9.
// The cast to unsigned needs a start that is not in the future.
std::uint64_t ElapsedMillis(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

double ElapsedMillisFloat(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Json base_payload(std::string_view tool, bool success, std::uint64_t processing_time_ms,
                  const Json& request_payload) {
  Json payload = Json::object();
  payload["success"] = success;
  payload["tool"] = std::string(tool);
  payload["timestamp"] = UnixMillisNow();
  payload["processing_time_ms"] = processing_time_ms;
  payload["debug_info"] = Json{{"request_payload", request_payload}};
  return payload;
}

Json build_error_payload(std::string_view tool, std::uint64_t processing_time_ms,
                         const Json& request_payload, std::string_view message,
                         std::optional<std::uint16_t> status) {
  Json payload = base_payload(tool, false, processing_time_ms, request_payload);
  payload["error"] = std::string(message);
  if (status) payload["api_status_code"] = *status;
  return payload;
}

Json build_success_payload(std::string_view tool, std::uint64_t processing_time_ms,
                           const Json& request_payload, std::optional<std::uint16_t> status,
                           Json extra) {
  Json payload = base_payload(tool, true, processing_time_ms, request_payload);
  payload["error"] = nullptr;
  if (status) payload["api_status_code"] = *status;
  // Extra members go in last and replace base members of the same name, `success` and `error`
  // included. An extra that is not an object is ignored.
  if (extra.is_object()) {
    for (auto& [key, value] : extra.items()) payload[key] = std::move(value);
  }
  return payload;
}

// Inserted values are not scanned again, so braces in a gateway message survive: "Scan API error
// ({}): {}" with "404" and "no {}" gives "Scan API error (404): no {}". Placeholders beyond the
// last value stay as written, and surplus values are dropped.
std::string FillTemplate(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(templ.size() + 32);
  auto value = values.begin();
  std::size_t i = 0;
  while (i < templ.size()) {
    if (value != values.end() && templ.compare(i, 2, "{}") == 0) {
      out.append(*value++);
      i += 2;
    } else {
      out.push_back(templ[i++]);
    }
  }
  return out;
}

// The reference parameters are used again after the co_await, so the caller must keep them alive
// until the coroutine finishes.
asio::awaitable<Json> RunTableRequest(const TableCall& call, client::TarnwickClient& client,
                                      client::HttpRequest request, const Json& request_payload,
                                      const std::function<Json(const Json& parsed)>& extras,
                                      std::stop_token stop) {
  auto result = co_await client.Send(std::move(request), stop);
  if (!result) {
    const auto& failure = result.error();
    // A status on a failed send means the answer had begun, so it is reported along with the
    // error; without one, the tool's own send_failure text applies.
    if (failure.status) {
      co_return build_error_payload(
          call.tool, ElapsedMillis(call.start), request_payload,
          FillTemplate("Failed to read response body: {}", {failure.message}), failure.status);
    }
    co_return build_error_payload(call.tool, ElapsedMillis(call.start), request_payload,
                                  FillTemplate(call.send_failure, {failure.message}), std::nullopt);
  }
  const std::uint16_t status = result->status;
  const std::string text = DecodeBodyText(result->body, result->content_type);
  Json parsed = parse_json_or_raw(text);
  // A 2xx answer still fails when its body says `success` false. A missing or non-boolean
  // `success` passes, and so does a 2xx body that is not JSON.
  bool failed = status < 200 || status > 299;
  if (!failed && parsed.is_object()) {
    auto it = parsed.find("success");
    failed = it != parsed.end() && it->is_boolean() && !it->get<bool>();
  }
  if (failed) {
    std::string message;
    if (auto own = extract_api_error_message(parsed)) {
      message = std::move(*own);
    } else {
      message = FillTemplate(call.api_error, {std::to_string(status), text});
    }
    co_return build_error_payload(call.tool, ElapsedMillis(call.start), request_payload, message,
                                  status);
  }
  // An empty std::function throws when called, so a tool without extras gets an empty object.
  Json extra = extras ? extras(parsed) : Json::object();
  co_return build_success_payload(call.tool, ElapsedMillis(call.start), request_payload, status,
                                  std::move(extra));
}

}  // namespace tarnwick::tools
