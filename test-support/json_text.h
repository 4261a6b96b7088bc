// JSON in the tests of both programs: the value type (the same type the server
// calls Json) and a reader that says "not JSON" instead of throwing. Stateless;
// safe from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::testing {

using Json = nlohmann::json;

// The value of `text` when it is one whole JSON document; nothing otherwise.
std::optional<Json> ParseJson(std::string_view text);

// Compact text of `value`; invalid UTF-8 is replaced, never thrown.
std::string DumpJson(const Json& value);
// The same, pretty with two-space indents.
std::string DumpJsonPretty(const Json& value);

}  // namespace tarnwick::testing
