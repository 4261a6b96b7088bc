// The fast JSON writer against the library's own dump, byte for byte: the
// input parsed as JSON when it is JSON, and its raw bytes as a string, a key
// and an array of short strings in any case (so invalid UTF-8 and control
// characters reach the escaper whether or not the text parses). Compact,
// pretty, the answer's two forms and their measured sizes must all agree.
#include <cstddef>
#include <cstdint>
#include <memory>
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
  tarnwick::util::AppendJsonCompact(compact, value);
  if (compact != library_compact) __builtin_trap();

  std::string pretty;
  tarnwick::util::AppendJsonPretty(pretty, value);
  if (pretty != library_pretty) __builtin_trap();

  const std::string nested =
      Json(library_pretty).dump(-1, ' ', false, Json::error_handler_t::replace);
  // Each form into memory of exactly its measured size: ASan reports a
  // measurement that is short, a mismatch one that is long.
  const tarnwick::util::JsonAnswerForms forms(value);
  auto content = std::make_unique<char[]>(forms.pretty_as_string_content_size());
  auto answer_compact = std::make_unique<char[]>(forms.compact_size());
  forms.Write(content.get(), answer_compact.get());
  if (std::string_view(content.get(), forms.pretty_as_string_content_size()) !=
      std::string_view(nested).substr(1, nested.size() - 2)) {
    __builtin_trap();
  }
  if (std::string_view(answer_compact.get(), forms.compact_size()) != library_compact) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto parsed = tarnwick::util::ParseBounded(bytes)) Check(*parsed);

  Json pieces = Json::array();
  for (std::size_t at = 0; at < bytes.size(); at += 7) pieces.push_back(bytes.substr(at, 7));
  Check(Json{{bytes, pieces}, {"text", bytes}});
  return 0;
}
