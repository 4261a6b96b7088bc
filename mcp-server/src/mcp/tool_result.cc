#include "mcp/tool_result.h"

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

void AppendResult(std::string& out, const CallToolResult& result, const JsonAnswerForms& forms) {
  out.append(kTextStart);
  forms.AppendPrettyAsStringContent(out);
  out.append(kTextEnd);
  out.append(Flag(result.is_error));
  out.append(kPayloadKey);
  forms.AppendCompact(out);
  out.push_back('}');
}

}  // namespace

void AppendCallToolResult(std::string& out, const CallToolResult& result) {
  AppendResult(out, result, JsonAnswerForms(result.payload));
}

std::string CallToolResultLine(const Json& id, const CallToolResult& result) {
  std::string id_text;
  AppendJsonCompact(id_text, id);
  // The payload is written twice (as text and as itself); measuring first
  // costs one scan of its strings and saves copying a large line while it
  // grows, and holding the old and the new buffer at once.
  const JsonAnswerForms forms(result.payload);
  const std::size_t size = kLineStart.size() + id_text.size() + kResultKey.size() +
                           kTextStart.size() + forms.pretty_as_string_content_size() +
                           kTextEnd.size() + Flag(result.is_error).size() + kPayloadKey.size() +
                           forms.compact_size() + 2;
  std::string line;
  line.reserve(size);
  line.append(kLineStart);
  line.append(id_text);
  line.append(kResultKey);
  AppendResult(line, result, forms);
  line.push_back('}');
  return line;
}

}  // namespace tarnwick::mcp
