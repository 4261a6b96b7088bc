/*
 * Keeps tool routes in a map ordered by name, serves lookups as pointers into that map, and builds
 * the tools/list records from the same entries.
 */
#include "mcp/tool_registry.h"

namespace tarnwick::mcp {

void ToolRegistry::Add(ToolRoute route) {
  // Copied first, because the route that holds the name is moved in; a repeated name replaces the
  // earlier route.
  std::string name = route.name;
  routes_.insert_or_assign(std::move(name), std::move(route));
}

const ToolRoute* ToolRegistry::Find(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

OrderedJson ToolRegistry::ListTools() const {
  OrderedJson tools = OrderedJson::array();
  for (const auto& [name, route] : routes_) {
    OrderedJson record = OrderedJson::object();
    record["name"] = route.name;
    record["description"] = route.description;
    record["inputSchema"] =
        route.input_schema ? OrderedJson(*route.input_schema) : OrderedJson::object();
    tools.push_back(std::move(record));
  }
  return tools;
}

}  // namespace tarnwick::mcp
