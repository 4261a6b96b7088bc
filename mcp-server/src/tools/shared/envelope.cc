/*
 * Converts between tool payloads, gateway bodies and the text shown to a caller. A gateway body
 * becomes JSON or a {"raw": text} wrapper, and the error lookup accepts either, finding no message
 * in the wrapper. Templates supply the wording when the gateway gives none, and the finished
 * payload's `success` member decides the result's error flag.
 */
#include "tools/shared/envelope.h"

#include <utility>

#include "util/text.h"

namespace tarnwick::tools {

mcp::CallToolResult to_calltool_result(Json payload) {
  bool is_error = false;
  if (payload.is_object()) {
    auto it = payload.find("success");
    if (it != payload.end() && it->is_boolean()) is_error = !it->get<bool>();
  }
  // The flag has to be read before this line, because the payload is moved away here.
  return {std::move(payload), is_error};
}

Json parse_json_or_raw(std::string_view text) {
  if (auto parsed = util::ParseBounded(text)) return std::move(*parsed);
  return Json{{"raw", std::string(text)}};
}

namespace {

std::optional<std::string> NonBlankString(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string trimmed = util::Trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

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
  // Reached when `error` is absent, blank or holds no usable message:
  // {"error":{"code":1},"detail":" d "} yields "d".
  for (const char* key : {"message", "detail"}) {
    if (auto it = body.find(key); it != body.end()) {
      if (auto text = NonBlankString(*it)) return text;
    }
  }
  return std::nullopt;
}

std::uint64_t ElapsedMillis(Clock::time_point start) {
  // The cast truncates, so 1.9 ms is reported as 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

double ElapsedMillisFloat(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string FillTemplate(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(templ.size() + 32);
  auto value = values.begin();
  std::size_t i = 0;
  while (i < templ.size()) {
    // Inserted values are not scanned again, and once the values run out a remaining `{}` is
    // copied as it stands.
    if (value != values.end() && templ.compare(i, 2, "{}") == 0) {
      out.append(*value++);
      i += 2;
    } else {
      out.push_back(templ[i++]);
    }
  }
  return out;
}

}  // namespace tarnwick::tools
