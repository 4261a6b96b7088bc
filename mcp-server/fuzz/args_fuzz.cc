// Argument decoding of every tool's record: the first byte picks the tool,
// the rest is parsed as the call's arguments (a JSON value of any kind) and
// handed to the registry's decoder. The decoded call is never started.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_server.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  if (size == 0) return 0;
  const auto& registry = fuzz::SharedServer().registry();
  static const std::vector<std::string> names = [&] {
    std::vector<std::string> out;
    for (const auto& tool : registry.ListTools()) out.push_back(tool["name"].get<std::string>());
    return out;
  }();

  const auto* route = registry.Find(names[data[0] % names.size()]);
  if (route == nullptr) __builtin_trap();
  std::optional<Json> arguments =
      util::ParseBounded(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!arguments) return 0;
  auto decoded = route->invoke(*arguments, mcp::CallContext{});
  // A refusal must say why.
  if (!decoded && decoded.error().empty()) __builtin_trap();
  return 0;
}
