// The one rule that classifies a gateway answer, shared by every tool family.
// In order: the request could not be sent; the status line arrived but the
// body could not be read; the status is outside 200..299; the body is not
// JSON (only for families that require JSON); the body's boolean `success` is
// false (only for families that consult it). Anything else is the answer.
// A family supplies only its message templates and those two choices.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "client/api.h"
#include "util/json.h"

namespace tarnwick::tools {

struct AnswerRule {
  std::string_view send_failure;  // e.g. "List request failed: {}" (the client's text)
  std::string_view api_error;     // e.g. "List API error ({}): {}" (status, body text)
  // When true a 2xx body that is not JSON fails; otherwise it is kept as
  // {"raw": text}.
  bool json_required = false;
  // When true a body whose `success` is boolean false fails.
  bool consult_success = true;
  // The text for `success: false` when the gateway gives none of its own,
  // filled like `api_error`; empty means `api_error` itself.
  std::string_view rejected = {};
};

// A 2xx answer that the rule accepts.
struct GatewayAnswer {  // NOLINT(bugprone-exception-escape): as CallToolResult
  std::uint16_t status = 0;
  std::string text;  // the body decoded as text
  Json body;         // parse_json_or_raw(text)
};

struct GatewayFailure {
  enum class Kind { kSend, kBodyRead, kErrorStatus, kNotJson, kRejected };
  Kind kind = Kind::kSend;
  std::optional<std::uint16_t> status;  // when the status line arrived
  std::string message;
  std::optional<Json> body;  // the parsed body, for kErrorStatus and kRejected
};

using GatewayOutcome = tl::expected<GatewayAnswer, GatewayFailure>;

GatewayOutcome JudgeGatewayAnswer(client::HttpResult result, const AnswerRule& rule);

// Why `text` is not a JSON document, in the parser's words.
std::string DescribeJsonFailure(std::string_view text);

}  // namespace tarnwick::tools
