// The tool registry: name -> {description record, handler}. Built once before
// serving and read-only afterwards, so handlers and lookups need no locks.
// Tools register through it and never see the session.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "mcp/tool_result.h"
#include "util/json.h"

namespace tarnwick::mcp {

// What a running tool call may look at besides its arguments.
struct CallContext {
  std::stop_token stop;  // requested when the peer cancels the call
};

struct ToolRoute {
  std::string name;
  std::string description;
  const Json* input_schema = nullptr;  // owned by the record's schema cache
  // Decodes the arguments (an object; {} when the call had none). On success
  // returns the running handler, whose value is the call's result; on
  // failure the decoder's text, without any prefix.
  std::function<tl::expected<asio::awaitable<CallToolResult>, std::string>(const Json& arguments,
                                                                           CallContext context)>
      invoke;
};

class ToolRegistry {
 public:
  void Add(ToolRoute route);
  const ToolRoute* Find(std::string_view name) const;
  std::size_t size() const { return routes_.size(); }
  // The "tools" array of tools/list: {"name","description","inputSchema"} records.
  OrderedJson ListTools() const;

 private:
  std::map<std::string, ToolRoute, std::less<>> routes_;
};

}  // namespace tarnwick::mcp
