// Registers a tool whose handler takes its decoded argument record by value.
// The route's input schema is the record's cached schema, and its invoke step
// decodes the call's arguments before the handler runs; a decoding failure is
// returned as the decoder's text and the handler never starts.
//
// Ownership: the handler is kept by the registry for the rest of the process,
// so a coroutine lambda may refer to its own captures. The decoded record is
// moved into the handler's parameter, which lives in the coroutine frame.
// Registration happens before serving; the route is then read-only.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "args/args.h"
#include "mcp/tool_registry.h"
#include "util/json.h"

namespace tarnwick::args {

template <class Args>
void AddTool(mcp::ToolRegistry& registry, std::string name, std::string description,
             std::function<asio::awaitable<mcp::CallToolResult>(Args, mcp::CallContext)> handler) {
  mcp::ToolRoute route;
  route.name = std::move(name);
  route.description = std::move(description);
  route.input_schema = &args::InputSchema<Args>();
  route.invoke = [handler = std::move(handler)](const Json& arguments, mcp::CallContext context)
      -> tl::expected<asio::awaitable<mcp::CallToolResult>, std::string> {
    auto decoded = args::DecodeArgs<Args>(arguments);
    if (!decoded) return tl::unexpected(std::move(decoded.error()));
    return handler(std::move(*decoded), std::move(context));
  };
  registry.Add(std::move(route));
}

}  // namespace tarnwick::args
