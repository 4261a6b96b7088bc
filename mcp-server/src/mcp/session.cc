#include "mcp/session.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <thread>

#include "log/logging.h"

namespace tarnwick::mcp {

namespace {
constexpr std::string_view kTarget = "tarnwick_mcp_server::mcp::session";
}

std::string_view StopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::kClosed:
      return "Closed";
    case StopReason::kOutputClosed:
      return "OutputClosed";
  }
  return "Closed";
}

std::string NegotiateProtocolVersion(std::string_view requested) {
  return std::string(requested < kLatestProtocolVersion ? requested : kLatestProtocolVersion);
}

Session::Session(asio::io_context& io, StdioTransport& transport, const ToolRegistry& registry,
                 ServerIdentity identity)
    : io_(io), transport_(transport), registry_(registry), identity_(std::move(identity)) {}

void Session::Write(const std::string& line) {
  if (!transport_.WriteLine(line)) {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
}

tl::expected<StopReason, std::string> Session::Serve() {
  // The reader runs on its own thread so that a closed output can end the
  // service while a blocking read on stdin is still pending.
  std::thread reader([this] {
    StdioTransport::Callbacks callbacks;
    callbacks.on_line = [this](std::string line) { OnLine(std::move(line)); };
    callbacks.on_oversized_line = [this] {
      Write(ErrorLine(nullptr, kInvalidRequest,
                      "Invalid Request: message exceeds the line size limit"));
    };
    transport_.ReadLoop(callbacks);
    std::lock_guard lock(mu_);
    input_done_ = true;
    changed_.notify_all();
  });

  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] {
    return transport_.output_closed() || (input_done_ && (running_ == 0 || !initialized_));
  });
  if (transport_.output_closed()) {
    for (auto& [key, stop] : in_flight_) stop->request_stop();
    lock.unlock();
    // The reader may sit in a blocking read for ever; the process is ending.
    reader.detach();
    return StopReason::kOutputClosed;
  }
  lock.unlock();
  reader.join();
  if (!initialized_) return tl::unexpected(std::string("connection closed: initialize request"));
  return StopReason::kClosed;
}

void Session::OnLine(std::string line) {
  Incoming in = ParseIncoming(line);
  switch (in.kind) {
    case Incoming::Kind::kInvalid:
      Write(ErrorLine(in.id, in.error_code, in.error_message));
      return;
    case Incoming::Kind::kResponse:
      return;
    case Incoming::Kind::kNotification:
      OnNotification(in);
      return;
    case Incoming::Kind::kRequest:
      OnRequest(std::move(in));
      return;
  }
}

void Session::OnNotification(const Incoming& in) {
  if (in.method == "notifications/cancelled") {
    if (!in.params.is_object() || !in.params.contains("requestId")) return;
    const std::string key = DumpCompact(in.params["requestId"]);
    std::lock_guard lock(mu_);
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      log::Debug(kTarget, "cancelling request {}", key);
      it->second->request_stop();
    }
  }
  // notifications/initialized and every other notification need no answer.
}

void Session::OnRequest(Incoming in) {
  const std::string& method = in.method;
  if (method == "ping") {
    Write(ResultLine(in.id, Json::object()));
    return;
  }
  if (method == "initialize") {
    if (initialized_) {
      Write(
          ErrorLine(in.id, kInvalidRequest, "Invalid Request: the session is already initialized"));
      return;
    }
    std::string requested(kLatestProtocolVersion);
    if (in.params.is_object()) {
      if (auto v = in.params.find("protocolVersion"); v != in.params.end() && v->is_string()) {
        requested = v->get<std::string>();
      }
      if (auto c = in.params.find("clientInfo"); c != in.params.end()) client_info_ = *c;
    }
    OrderedJson result = OrderedJson::object();
    result["protocolVersion"] = NegotiateProtocolVersion(requested);
    result["capabilities"] = identity_.capabilities;
    result["serverInfo"] = identity_.server_info;
    initialized_ = true;
    Write(ResultLine(in.id, result));
    return;
  }
  if (!initialized_) {
    static const char* const kKnown[] = {
        "tools/list",       "tools/call",          "prompts/list",
        "prompts/get",      "resources/list",      "resources/templates/list",
        "resources/read",   "resources/subscribe", "resources/unsubscribe",
        "logging/setLevel", "completion/complete"};
    bool known = false;
    for (const char* k : kKnown) known = known || method == k;
    if (known) {
      Write(ErrorLine(in.id, kInvalidRequest, "Invalid Request: the session is not initialized"));
    } else {
      Write(ErrorLine(in.id, kMethodNotFound, method));
    }
    return;
  }
  if (method == "tools/list") {
    OrderedJson result = OrderedJson::object();
    result["tools"] = registry_.ListTools();
    Write(ResultLine(in.id, result));
  } else if (method == "tools/call") {
    StartToolCall(in.id, in.params);
  } else if (method == "prompts/list") {
    Write(ResultLine(in.id, Json{{"prompts", Json::array()}}));
  } else if (method == "resources/list") {
    Write(ResultLine(in.id, Json{{"resources", Json::array()}}));
  } else if (method == "resources/templates/list") {
    Write(ResultLine(in.id, Json{{"resourceTemplates", Json::array()}}));
  } else if (method == "logging/setLevel") {
    Write(ResultLine(in.id, Json::object()));
  } else {
    // prompts/get, resources/read, resources/subscribe, resources/unsubscribe
    // and anything unknown.
    Write(ErrorLine(in.id, kMethodNotFound, method));
  }
}

void Session::StartToolCall(const Json& id, const Json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    Write(ErrorLine(id, kInvalidParams, "invalid params: tools/call needs a string \"name\""));
    return;
  }
  const ToolRoute* route = registry_.Find(params["name"].get_ref<const std::string&>());
  if (!route) {
    Write(ErrorLine(id, kInvalidParams, "tool not found"));
    return;
  }
  Json arguments = Json::object();
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
    if (!it->is_object()) {
      Write(ErrorLine(id, kInvalidParams, "invalid params: \"arguments\" must be an object"));
      return;
    }
    arguments = *it;
  }
  const std::string key = DumpCompact(id);
  auto stop = std::make_shared<std::stop_source>();
  bool duplicate = false;
  {
    std::lock_guard lock(mu_);
    duplicate = in_flight_.count(key) > 0;
  }
  if (duplicate) {
    Write(ErrorLine(id, kInvalidRequest, "Invalid Request: a request with this id is in flight"));
    return;
  }
  auto invoked = route->invoke(arguments, CallContext{stop->get_token()});
  if (!invoked) {
    Write(ErrorLine(id, kInvalidParams, "failed to deserialize parameters: " + invoked.error()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    in_flight_.emplace(key, stop);
    ++running_;
  }
  asio::co_spawn(
      io_, std::move(*invoked), [this, id, key, stop](std::exception_ptr error, Json result) {
        {
          std::lock_guard lock(mu_);
          in_flight_.erase(key);
        }
        // A cancelled call gets no answer.
        if (!stop->stop_requested()) {
          if (error) {
            Write(ErrorLine(id, kInternalError, "internal error while running the tool"));
          } else {
            Write(ResultLine(id, result));
          }
        }
        std::lock_guard lock(mu_);
        --running_;
        changed_.notify_all();
      });
}

}  // namespace tarnwick::mcp
