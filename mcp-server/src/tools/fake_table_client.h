// Test double for the TABLE client used by the tool-family unit tests: it
// records every request it is handed and answers each with one canned result,
// without any network. `RunTool` drives a handler coroutine to completion on
// a private io_context. Single-threaded; for tests only.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "client/api.h"
#include "util/json.h"

namespace tarnwick::tools {

class FakeTableClient : public client::TarnwickClient {
 public:
  explicit FakeTableClient(client::HttpResult answer) : answer_(std::move(answer)) {}

  static client::HttpResult Answer(std::uint16_t status, std::string body) {
    client::HttpResponse response;
    response.status = status;
    response.content_type = "application/json";
    response.body = std::move(body);
    return response;
  }

  const std::string& base_url() const override { return base_url_; }
  asio::awaitable<client::HttpResult> Send(client::HttpRequest request, std::stop_token) override {
    requests_.push_back(std::move(request));
    co_return answer_;
  }

  void set_answer(client::HttpResult answer) { answer_ = std::move(answer); }
  const std::vector<client::HttpRequest>& requests() const { return requests_; }

 private:
  std::string base_url_ = "http://gateway.invalid";
  client::HttpResult answer_;
  std::vector<client::HttpRequest> requests_;
};

// Runs a tool handler to its end and returns its CallToolResult.
inline Json RunTool(asio::awaitable<Json> task) {
  asio::io_context io;
  Json result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Json value) {
    failure = e;
    result = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace tarnwick::tools
