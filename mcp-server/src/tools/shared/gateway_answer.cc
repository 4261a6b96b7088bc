/*
 * Sorts a gateway's HTTP result into an accepted answer or one kind of failure with its message.
 * The checks run from transport to content, and the first that fails decides: sending, reading the
 * body, status, JSON form, then `success`. The body is decoded and parsed once before the status
 * is looked at, since an error answer may carry its own message in JSON. When a body that must be
 * JSON did not parse, a second pass with a SAX handler recovers the reason.
 */
#include "tools/shared/gateway_answer.h"

#include <utility>

#include "tools/shared/envelope.h"
#include "util/json_fast_parse.h"
#include "util/text.h"

namespace tarnwick::tools {

namespace {

// The client leaves this much spare capacity after a body of announced length
// so that the body is parsed where it lies.
static_assert(client::kBodySpareBytes >= util::kFastParsePaddingBytes);

// Records only the first parse error, and stops at nesting deeper than the
// bound that ParseBounded applies, so the description matches its refusal.
class ErrorOnlySax : public Json::json_sax_t {
 public:
  std::string message;

  // Returning true tells the parser to go on; values are dropped, as only errors and depth matter
  // here.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    message = ex.what();
    // Returning false ends the parse, so a later error cannot overwrite the message.
    return false;
  }

 private:
  bool Enter() {
    // Stopping from here does not go through parse_error, so the message has to be set on this
    // path as well.
    if (++depth_ <= util::kMaxJsonDepth) return true;
    message = "nesting deeper than " + std::to_string(util::kMaxJsonDepth) + " levels";
    return false;
  }
  bool Leave() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

bool IsBooleanFalse(const Json& body, std::string_view key) {
  if (!body.is_object()) return false;
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

GatewayOutcome JudgeGatewayAnswer(client::HttpResult result, const AnswerRule& rule) {
  using Kind = GatewayFailure::Kind;
  if (!result) {
    const auto& failure = result.error();
    // A status without a complete response means that the status line came but the body broke off.
    if (failure.status) {
      return tl::make_unexpected(GatewayFailure{
          Kind::kBodyRead, failure.status,
          FillTemplate("Failed to read response body: {}", {failure.message}), std::nullopt});
    }
    return tl::make_unexpected(GatewayFailure{Kind::kSend, std::nullopt,
                                              FillTemplate(rule.send_failure, {failure.message}),
                                              std::nullopt});
  }
  GatewayAnswer answer;
  answer.status = result->status;
  answer.text = util::DecodeBodyText(std::move(result->body), result->content_type);
  // The std::string overload: a body received with spare capacity for the
  // fast parser's read-ahead is parsed where it lies, without a copy.
  std::optional<Json> parsed = util::ParseBounded(answer.text);
  const bool is_json = parsed.has_value();
  // The text is copied into the wrapper, not moved, because the templates and the caller still
  // need it.
  answer.body = is_json ? std::move(*parsed) : Json{{"raw", answer.text}};

  auto own_or = [&](std::string_view templ) {
    if (auto own = extract_api_error_message(answer.body)) return std::move(*own);
    return FillTemplate(templ, {std::to_string(answer.status), answer.text});
  };
  if (!client::IsSuccessStatus(answer.status)) {
    // The message must be built before the body is moved into the failure, since own_or reads
    // answer.body.
    std::string message = own_or(rule.api_error);
    return tl::make_unexpected(GatewayFailure{Kind::kErrorStatus, answer.status, std::move(message),
                                              std::move(answer.body)});
  }
  if (rule.json_required && !is_json) {
    return tl::make_unexpected(GatewayFailure{
        Kind::kNotJson, answer.status,
        "Failed to parse response JSON: " + DescribeJsonFailure(answer.text), std::nullopt});
  }
  if (rule.consult_success && IsBooleanFalse(answer.body, "success")) {
    // `rejected` is filled with status and text like `api_error`; a template without placeholders
    // comes out unchanged.
    std::string message = own_or(rule.rejected.empty() ? rule.api_error : rule.rejected);
    return tl::make_unexpected(
        GatewayFailure{Kind::kRejected, answer.status, std::move(message), std::move(answer.body)});
  }
  return answer;
}

std::string DescribeJsonFailure(std::string_view text) {
  ErrorOnlySax sax;
  // A text that this pass accepts although ParseBounded refused it leaves no message, hence the
  // general sentence.
  if (Json::sax_parse(text.begin(), text.end(), &sax) || sax.message.empty()) {
    return "the document could not be read as JSON";
  }
  return sax.message;
}

}  // namespace tarnwick::tools
