// JSON-RPC 2.0 message model: classifying one incoming line and writing the
// answers. Knows nothing about tools or the gateway. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tarnwick::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// One classified incoming line.
struct Incoming {  // NOLINT(bugprone-exception-escape): as CallToolResult
  enum class Kind {
    kRequest,       // method + id
    kNotification,  // method, no id
    kResponse,      // result/error from the peer (we send no requests; ignored)
    kInvalid,       // error_code/error_message to send back with `id` (null when unreadable)
  };
  Kind kind = Kind::kInvalid;
  Json id;  // null when absent or unreadable
  std::string method;
  Json params;  // null when absent
  int error_code = 0;
  std::string error_message;
};

// Classifies one line of input. Never throws.
Incoming ParseIncoming(std::string_view line);

// Serialised answers, one line each without the trailing newline. `result` is
// written as given, so its members keep their own order.
std::string ResultLine(const Json& id, const OrderedJson& result);
std::string ResultLine(const Json& id, const Json& result);
std::string ErrorLine(const Json& id, int code, std::string_view message);

}  // namespace tarnwick::mcp
