// The JSON value type of the table engine, the same as the rest of the code
// base uses: objects keep their keys sorted, so every answer is written with
// its keys in ascending byte order.
#pragma once

#include <nlohmann/json.hpp>

namespace tarnwick::local_gateway {

using Json = nlohmann::json;

}  // namespace tarnwick::local_gateway
