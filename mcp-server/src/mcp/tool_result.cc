#include "mcp/tool_result.h"

#include <cstring>
#include <string_view>

#include "util/json_writer.h"

namespace tarnwick::mcp {

namespace {

constexpr std::string_view kLineStart = R"({"jsonrpc":"2.0","id":)";
constexpr std::string_view kResultKey = R"(,"result":)";
constexpr std::string_view kTextStart = R"({"content":[{"text":")";
constexpr std::string_view kTextEnd = R"(","type":"text"}],"isError":)";
constexpr std::string_view kPayloadKey = R"(,"structuredContent":)";

std::string_view Flag(bool value) { return value ? "true" : "false"; }

char* Put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

std::size_t ResultSize(const CallToolResult& result, const util::JsonAnswerForms& forms) {
  return kTextStart.size() + forms.pretty_as_string_content_size() + kTextEnd.size() +
         Flag(result.is_error).size() + kPayloadKey.size() + forms.compact_size() + 1;
}

// Writes the CallToolResult object at `at`, ResultSize() bytes; returns their end.
char* PutResult(char* at, const CallToolResult& result, const util::JsonAnswerForms& forms) {
  at = Put(at, kTextStart);
  char* const pretty = at;
  at = Put(at + forms.pretty_as_string_content_size(), kTextEnd);
  at = Put(at, Flag(result.is_error));
  at = Put(at, kPayloadKey);
  forms.Write(pretty, at);
  at += forms.compact_size();
  *at++ = '}';
  return at;
}

}  // namespace

std::string CallToolResultLine(const Json& id, const CallToolResult& result) {
  std::string id_text;
  util::AppendJsonCompact(id_text, id);
  // The payload is written twice (as text and as itself); measuring first
  // costs one walk and lets the line be sized once: a large line is never
  // copied while it grows, nor held as an old and a new buffer at once. Each
  // form is then written straight into its place.
  const util::JsonAnswerForms forms(result.payload);
  std::string line(
      kLineStart.size() + id_text.size() + kResultKey.size() + ResultSize(result, forms) + 1, '\0');
  char* at = Put(line.data(), kLineStart);
  at = Put(at, id_text);
  at = Put(at, kResultKey);
  at = PutResult(at, result, forms);
  *at = '}';
  return line;
}

}  // namespace tarnwick::mcp
