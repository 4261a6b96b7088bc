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

}  // namespace

void AppendCallToolResult(std::string& out, const CallToolResult& result) {
  out.append(kTextStart);
  AppendJsonPrettyAsStringContent(out, result.payload);
  out.append(kTextEnd);
  out.append(Flag(result.is_error));
  out.append(kPayloadKey);
  AppendJsonCompact(out, result.payload);
  out.push_back('}');
}

std::string CallToolResultLine(const Json& id, const CallToolResult& result) {
  std::string id_text;
  AppendJsonCompact(id_text, id);
  // The payload is written twice (as text and as itself); counting first
  // costs one scan of its strings and saves copying a large line while it
  // grows, and holding the old and the new buffer at once.
  const std::size_t size = kLineStart.size() + id_text.size() + kResultKey.size() +
                           kTextStart.size() + JsonPrettyAsStringContentSize(result.payload) +
                           kTextEnd.size() + Flag(result.is_error).size() + kPayloadKey.size() +
                           JsonCompactSize(result.payload) + 2;
  std::string line;
  line.reserve(size);
  line.append(kLineStart);
  line.append(id_text);
  line.append(kResultKey);
  AppendCallToolResult(line, result);
  line.push_back('}');
  return line;
}

}  // namespace tarnwick::mcp
