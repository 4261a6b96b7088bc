/*
 * Sorts one line of JSON-RPC input into a request, notification, response or invalid message, and
 * builds the text of replies. ParseIncoming checks in a fixed order and stops at the first
 * failure, returning the code, message and id that an error reply needs. The reply builders join
 * the envelope by hand around serialised parts and add no trailing newline.
 */
#include "mcp/jsonrpc.h"

namespace tarnwick::mcp {

namespace {

Incoming Invalid(Json id, int code, std::string message) {
  Incoming in;
  in.kind = Incoming::Kind::kInvalid;
  in.id = std::move(id);
  in.error_code = code;
  in.error_message = std::move(message);
  return in;
}

// Null and fractional numbers such as 1.5 do not count as ids.
bool IsValidId(const Json& id) { return id.is_string() || id.is_number_integer(); }

std::string IdText(const Json& id) { return util::DumpCompact(id); }

}  // namespace

Incoming ParseIncoming(std::string_view line) {
  auto parsed = util::ParseBounded(line);
  if (!parsed) return Invalid(nullptr, kParseError, "Parse error");
  Json& msg = *parsed;
  if (msg.is_array()) {
    return Invalid(nullptr, kInvalidRequest, "Invalid Request: batch requests are not supported");
  }
  if (!msg.is_object()) return Invalid(nullptr, kInvalidRequest, "Invalid Request: not an object");

  Json id = nullptr;
  auto id_it = msg.find("id");
  const bool has_id = id_it != msg.end();
  // An unusable id stays null for now, so an earlier failure, such as a wrong version, is reported
  // with a null id.
  if (has_id && IsValidId(*id_it)) id = *id_it;

  auto version = msg.find("jsonrpc");
  if (version == msg.end() || *version != "2.0") {
    return Invalid(id, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  auto method = msg.find("method");
  if (method == msg.end()) {
    // A result or error without an id is not taken as a response; it falls through to the
    // missing-method error.
    if (has_id && (msg.contains("result") || msg.contains("error"))) {
      Incoming in;
      in.kind = Incoming::Kind::kResponse;
      in.id = id;
      return in;
    }
    return Invalid(id, kInvalidRequest, "Invalid Request: missing method");
  }
  if (!method->is_string())
    return Invalid(id, kInvalidRequest, "Invalid Request: method must be a string");
  // Presence decides, not value: `"id": null` is refused here rather than treated as a
  // notification.
  if (has_id && !IsValidId(*id_it)) {
    return Invalid(nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer");
  }
  Incoming in;
  in.kind = has_id ? Incoming::Kind::kRequest : Incoming::Kind::kNotification;
  in.id = std::move(id);
  in.method = method->get<std::string>();
  if (auto params = msg.find("params"); params != msg.end()) {
    // JSON-RPC allows named (object) or positional (array) params; an explicit
    // null is taken as no params, since some hosts send it.
    if (!params->is_object() && !params->is_array() && !params->is_null()) {
      // Uses in.id because `id` was moved from above.
      return Invalid(in.id, kInvalidRequest,
                     "Invalid Request: params must be an object, an array or null");
    }
    in.params = std::move(*params);
  }
  return in;
}

std::string ResultLine(const Json& id, const OrderedJson& result) {
  // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
  // throw.
  return "{\"jsonrpc\":\"2.0\",\"id\":" + IdText(id) +
         ",\"result\":" + result.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "}";
}

std::string ResultLine(const Json& id, const Json& result) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + IdText(id) + ",\"result\":" + util::DumpCompact(result) +
         "}";
}

std::string ErrorLine(const Json& id, int code, std::string_view message) {
  Json error = {{"code", code}, {"message", std::string(message)}};
  return "{\"jsonrpc\":\"2.0\",\"id\":" + IdText(id) + ",\"error\":" + util::DumpCompact(error) +
         "}";
}

}  // namespace tarnwick::mcp
