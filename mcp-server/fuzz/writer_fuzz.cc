// The fast JSON writer against the library's own dump, byte for byte: the
// input parsed as JSON when it is JSON, and its raw bytes as a string, a key
// and an array of short strings in any case (so invalid UTF-8 and control
// characters reach the escaper whether or not the text parses). Compact,
// pretty, the answer's two forms and their measured sizes must all agree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/json_writer.h"

namespace {

using tarnwick::Json;

void Check(const Json& value) {
  const std::string library_compact = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::string library_pretty = value.dump(2, ' ', false, Json::error_handler_t::replace);

  std::string compact;
  tarnwick::AppendJsonCompact(compact, value);
  if (compact != library_compact) __builtin_trap();

  std::string pretty;
  tarnwick::AppendJsonPretty(pretty, value);
  if (pretty != library_pretty) __builtin_trap();

  const std::string nested =
      Json(library_pretty).dump(-1, ' ', false, Json::error_handler_t::replace);
  const tarnwick::JsonAnswerForms forms(value);
  std::string content;
  forms.AppendPrettyAsStringContent(content);
  if (content != std::string_view(nested).substr(1, nested.size() - 2)) __builtin_trap();
  if (forms.pretty_as_string_content_size() != content.size()) __builtin_trap();
  std::string answer_compact;
  forms.AppendCompact(answer_compact);
  if (answer_compact != library_compact) __builtin_trap();
  if (forms.compact_size() != answer_compact.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto parsed = tarnwick::ParseBounded(bytes)) Check(*parsed);

  Json pieces = Json::array();
  for (std::size_t at = 0; at < bytes.size(); at += 7) pieces.push_back(bytes.substr(at, 7));
  Check(Json{{bytes, pieces}, {"text", bytes}});
  return 0;
}
