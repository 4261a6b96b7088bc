#include "scripted_client.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <utility>

namespace tarnwick::testing {

ScriptedClient::ScriptedClient(Script script) : script_(std::move(script)) {}

ScriptedClient::ScriptedClient(client::HttpResult answer) { set_answer(std::move(answer)); }

client::HttpResult ScriptedClient::Answer(std::uint16_t status, std::string body,
                                          std::string content_type) {
  client::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.content_type = std::move(content_type);
  return response;
}

asio::awaitable<client::HttpResult> ScriptedClient::Send(client::HttpRequest request,
                                                         std::stop_token) {
  client::HttpResult result = script_(request);
  requests_.push_back(std::move(request));
  co_return result;
}

void ScriptedClient::set_answer(client::HttpResult answer) {
  script_ = [answer = std::move(answer)](client::HttpRequest&) { return answer; };
}

Json CallTool(const mcp::ToolRegistry& registry, const std::string& tool, const Json& arguments) {
  const mcp::ToolRoute* route = registry.Find(tool);
  EXPECT_NE(route, nullptr) << tool;
  if (route == nullptr) return Json();
  auto running = route->invoke(arguments, mcp::CallContext{});
  EXPECT_TRUE(running.has_value()) << running.error();
  if (!running) return Json();
  // Never destroyed: a blocking-pool thread may still be returning from its
  // post to this context when run() comes back.
  static asio::io_context& io = *new asio::io_context;
  io.restart();
  mcp::CallToolResult result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(*running), [&](std::exception_ptr error, mcp::CallToolResult value) {
    failure = error;
    result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  // Read back from the line the session would send, so every tool test also
  // checks that the written result is JSON of the expected shape.
  return Json::parse(mcp::CallToolResultLine(1, result))["result"];
}

}  // namespace tarnwick::testing
