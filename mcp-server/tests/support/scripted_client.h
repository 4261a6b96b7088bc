// The one test double for a gateway client in the tool-family unit tests: it
// answers each request with the result of a script (or one canned result),
// records every request it was handed, and sends nothing anywhere. `CallTool`
// calls a tool through the registry as the session would and runs it to its
// end. Single-threaded; for tests only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/api.h"
#include "mcp/tool_registry.h"
#include "util/json.h"

namespace tarnwick::testing {

class ScriptedClient : public client::TarnwickClient {
 public:
  // The script may read the request and feed its success sink, the way the
  // real client does with the body it receives.
  using Script = std::function<client::HttpResult(client::HttpRequest&)>;
  explicit ScriptedClient(Script script);
  // Answers every request with `answer`.
  explicit ScriptedClient(client::HttpResult answer);

  // A received answer with a JSON content type unless told otherwise.
  static client::HttpResult Answer(std::uint16_t status, std::string body,
                                   std::string content_type = "application/json");

  const std::string& base_url() const override { return base_url_; }
  asio::awaitable<client::HttpResult> Send(client::HttpRequest request,
                                           std::stop_token stop) override;

  void set_answer(client::HttpResult answer);
  const std::vector<client::HttpRequest>& requests() const { return requests_; }

 private:
  Script script_;
  std::string base_url_ = "http://scripted.invalid";
  std::vector<client::HttpRequest> requests_;
};

// Calls `tool` with `arguments` through `registry` and returns its
// CallToolResult, read back as JSON from its written form; fails the current
// test when the tool is unknown or the arguments are refused.
Json CallTool(const mcp::ToolRegistry& registry, const std::string& tool, const Json& arguments);

}  // namespace tarnwick::testing
