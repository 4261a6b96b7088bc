#include "mcp/session.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <thread>

#include "log/logging.h"
#include "util/memory.h"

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
                 ServerIdentity identity, std::size_t max_calls_in_flight)
    : io_(io),
      transport_(transport),
      registry_(registry),
      identity_(std::move(identity)),
      max_calls_in_flight_(std::max<std::size_t>(1, max_calls_in_flight)),
      idle_timer_(io) {}

void Session::ScheduleIdleTrimLocked() {
  idle_since_ = std::chrono::steady_clock::now();
  // One wait at a time, never cancelled (a cancelled wait still wakes a
  // worker): a wait that ends early arms the next one itself.
  if (!trim_armed_) ArmIdleTrimLocked(idle_since_ + kIdleTrimDelay);
}

void Session::ArmIdleTrimLocked(std::chrono::steady_clock::time_point when) {
  trim_armed_ = true;
  idle_timer_.expires_at(when);
  idle_timer_.async_wait([this](const std::error_code& error) {
    // Only the session's end cancels the wait: the session may be gone.
    if (error) return;
    {
      std::lock_guard lock(mu_);
      trim_armed_ = false;
      if (running_ > 0 || shutting_down_) return;
      const auto due = idle_since_ + kIdleTrimDelay;
      if (std::chrono::steady_clock::now() < due) {
        ArmIdleTrimLocked(due);
        return;
      }
      // A large answer still on its way to a slow host is freed only once
      // written: look again later.
      if (transport_.backlog_bytes() > 0) {
        ArmIdleTrimLocked(std::chrono::steady_clock::now() + kIdleTrimDelay);
        return;
      }
    }
    util::ReleaseFreeMemory();
  });
}

void Session::Write(std::string line) { transport_.WriteLine(std::move(line)); }

std::size_t Session::CancelAll(std::chrono::milliseconds grace) {
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  if (running_ > 0) log::Debug(kTarget, "cancelling {} tool calls in flight", running_);
  for (auto& [key, stop] : in_flight_) stop->request_stop();
  changed_.wait_for(lock, grace, [this] { return running_ == 0; });
  if (running_ > 0) {
    log::Warn(kTarget, "{} tool calls did not finish within {} ms of their cancellation", running_,
              grace.count());
  }
  return running_;
}

tl::expected<StopReason, std::string> Session::Serve() {
  transport_.set_on_output_closed([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  StdioTransport::Callbacks callbacks;
  callbacks.on_line = [this](const std::string& line) { OnLine(line); };
  callbacks.on_oversized_line = [this] {
    Write(ErrorLine(nullptr, kInvalidRequest,
                    "Invalid Request: message exceeds the line size limit"));
    // The refused line grew a buffer of up to the line limit.
    std::lock_guard lock(mu_);
    if (running_ == 0) ScheduleIdleTrimLocked();
  };
  auto on_input_end = [this](bool /*clean*/) {
    std::lock_guard lock(mu_);
    input_done_ = true;
    changed_.notify_all();
  };
  // Where the input cannot be read on the event loop, a reader thread does
  // it, so that a closed output can end the service while a blocking read on
  // stdin is still pending.
  std::thread reader;
  if (!transport_.ReadOn(io_.get_executor(), callbacks, on_input_end)) {
    reader = std::thread(
        [this, callbacks, on_input_end] { on_input_end(transport_.ReadLoop(callbacks)); });
  }

  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] {
    return transport_.output_closed() || (input_done_ && (running_ == 0 || !initialized_));
  });
  lock.unlock();
  if (transport_.output_closed()) {
    CancelAll(kShutdownGrace);
    // The reader may sit in a blocking read for ever; the process is ending.
    transport_.StopReading();
    if (reader.joinable()) reader.detach();
    return StopReason::kOutputClosed;
  }
  if (reader.joinable()) reader.join();
  transport_.Flush();
  if (!initialized_) return tl::unexpected(std::string("connection closed: initialize request"));
  return StopReason::kClosed;
}

void Session::OnLine(const std::string& line) {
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
      OnRequest(in);
      return;
  }
}

void Session::OnNotification(const Incoming& in) {
  if (in.method == "notifications/cancelled") {
    if (!in.params.is_object() || !in.params.contains("requestId")) return;
    const std::string key = util::DumpCompact(in.params["requestId"]);
    std::lock_guard lock(mu_);
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      log::Debug(kTarget, "cancelling request {}", key);
      it->second->request_stop();
    }
  }
  // notifications/initialized and every other notification need no answer.
}

// Every method the server knows, in one place. A method without a handler is
// known but not served: before the handshake it is refused like the others,
// afterwards it is not found.
struct Session::Method {
  std::string_view name;
  bool before_initialize;  // may be called before the handshake
  void (*handle)(Session& session, const Incoming& in);
};

const Session::Method* Session::FindMethod(std::string_view name) {
  static constexpr Method kMethods[] = {
      {"initialize", true, [](Session& s, const Incoming& in) { s.OnInitialize(in); }},
      {"ping", true,
       [](Session& s, const Incoming& in) { s.Write(ResultLine(in.id, Json::object())); }},
      {"tools/list", false,
       [](Session& s, const Incoming& in) {
         OrderedJson result = OrderedJson::object();
         result["tools"] = s.registry_.ListTools();
         s.Write(ResultLine(in.id, result));
       }},
      {"tools/call", false,
       [](Session& s, const Incoming& in) { s.StartToolCall(in.id, in.params); }},
      {"prompts/list", false,
       [](Session& s, const Incoming& in) {
         s.Write(ResultLine(in.id, Json{{"prompts", Json::array()}}));
       }},
      {"prompts/get", false, nullptr},
      {"resources/list", false,
       [](Session& s, const Incoming& in) {
         s.Write(ResultLine(in.id, Json{{"resources", Json::array()}}));
       }},
      {"resources/templates/list", false,
       [](Session& s, const Incoming& in) {
         s.Write(ResultLine(in.id, Json{{"resourceTemplates", Json::array()}}));
       }},
      {"resources/read", false, nullptr},
      {"resources/subscribe", false, nullptr},
      {"resources/unsubscribe", false, nullptr},
      {"logging/setLevel", false,
       [](Session& s, const Incoming& in) { s.Write(ResultLine(in.id, Json::object())); }},
      {"completion/complete", false, nullptr},
  };
  for (const Method& method : kMethods) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

void Session::OnRequest(const Incoming& in) {
  const Method* method = FindMethod(in.method);
  if (method != nullptr && !initialized_ && !method->before_initialize) {
    Write(ErrorLine(in.id, kInvalidRequest, "Invalid Request: the session is not initialized"));
    return;
  }
  if (method == nullptr || method->handle == nullptr) {
    Write(ErrorLine(in.id, kMethodNotFound, in.method));
    return;
  }
  method->handle(*this, in);
}

void Session::OnInitialize(const Incoming& in) {
  if (initialized_) {
    Write(ErrorLine(in.id, kInvalidRequest, "Invalid Request: the session is already initialized"));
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
}

void Session::StartToolCall(const Json& id, const Json& params) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    Write(ErrorLine(id, kInvalidParams,
                    "invalid params: tools/call params must be an object with a string \"name\""));
    return;
  }
  const std::string& tool = params["name"].get_ref<const std::string&>();
  const ToolRoute* route = registry_.Find(tool);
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
  const std::string key = util::DumpCompact(id);
  {
    // Only this thread adds to the map, so the id stays free until the call
    // is entered below.
    std::lock_guard lock(mu_);
    if (shutting_down_) return;  // the process is ending; nobody waits for the answer
    if (in_flight_.count(key) > 0) {
      Write(ErrorLine(id, kInvalidRequest, "Invalid Request: a request with this id is in flight"));
      return;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto stop = std::make_shared<std::stop_source>();
  auto invoked = route->invoke(arguments, CallContext{stop->get_token()});
  if (!invoked) {
    log::Debug(kTarget, "tool call {} (id {}): invalid arguments", tool, key);
    Write(ErrorLine(id, kInvalidParams, "failed to deserialize parameters: " + invoked.error()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (shutting_down_) return;
    in_flight_.emplace(key, stop);
    // Under the lock, so that pausing and resuming keep the order of the
    // counts they follow.
    if (++running_ == max_calls_in_flight_) {
      log::Debug(kTarget, "{} tool calls in flight: input paused", running_);
      transport_.SetInputPaused(true);
    }
  }
  asio::co_spawn(io_, std::move(*invoked),
                 [this, id, key, tool = std::string(tool), start, stop](
                     const std::exception_ptr& error, CallToolResult result) {
                   OnToolCallDone(id, key, tool, start, stop->stop_requested(), error,
                                  std::move(result));
                 });
  // The call has run up to its first wait (its request is out). What the
  // heap grew by meanwhile is faulted in at once, for the calls of a burst
  // that follow and for the answers.
  util::PrefaultHeapGrowth();
}

void Session::OnToolCallDone(const Json& id, const std::string& key, const std::string& tool,
                             std::chrono::steady_clock::time_point start, bool cancelled,
                             const std::exception_ptr& error, CallToolResult result) {
  {
    std::lock_guard lock(mu_);
    in_flight_.erase(key);
  }
  std::string_view outcome = "ok";
  if (cancelled) {
    outcome = "cancelled";
  } else if (error) {
    outcome = "failed";
  } else if (result.is_error) {
    outcome = "error";
  }
  // Never the arguments or the result: they can carry secrets.
  log::Debug(kTarget, "tool call {} (id {}): {} in {} ms", tool, key, outcome,
             std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count());
  // A cancelled call gets no answer.
  if (!cancelled) {
    if (error) {
      Write(ErrorLine(id, kInternalError, "internal error while running the tool"));
    } else {
      Write(CallToolResultLine(id, result));
      // Only the line is needed from here on. A large payload's tree is freed
      // now, while the writer thread already sends what the pipe did not take
      // at once, not before the line is handed over.
      result = CallToolResult();
    }
  }
  std::lock_guard lock(mu_);
  // Only the end of input or a shut-down makes anyone wait for the calls to
  // be over; waking the waiters after every call would cost a thread switch
  // per call for nothing.
  if (running_-- == max_calls_in_flight_) transport_.SetInputPaused(false);
  if (running_ > 0) return;
  if (input_done_ || shutting_down_) {
    changed_.notify_all();
  } else {
    ScheduleIdleTrimLocked();
  }
}

}  // namespace tarnwick::mcp
