// The protocol engine: the initialize handshake, method dispatch, default
// answers, and a map of in-flight tool calls to their cancel handles.
// Every tools/call runs as its own task on the io_context; answers are written
// as they complete. Input lines are handled one at a time and in order (on
// the event loop, or on a reader thread where stdin cannot be waited on
// there), and only that handling touches the handshake state; the in-flight
// map is guarded by a mutex. `transport` and `registry` must outlive
// the session.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <tl/expected.hpp>

#include "mcp/jsonrpc.h"
#include "mcp/tool_registry.h"
#include "mcp/transport.h"

namespace tarnwick::mcp {

inline constexpr std::string_view kLatestProtocolVersion = "2024-11-05";

struct ServerIdentity {      // NOLINT(bugprone-exception-escape): as CallToolResult
  OrderedJson capabilities;  // e.g. {"tools": {}}
  OrderedJson server_info;   // name, title, version
};

// How long the calls in flight get to finish their clean-up once they are
// cancelled because the service is ending.
inline constexpr std::chrono::milliseconds kShutdownGrace{2000};

// How long the server must have been idle (no call running, no answer
// waiting to be written) before the heap's free memory goes back to the
// system. Calls that follow each other more closely keep reusing it, which
// is what makes a series of large scans fast.
inline constexpr std::chrono::milliseconds kIdleTrimDelay{1000};

enum class StopReason { kClosed, kOutputClosed };
std::string_view StopReasonName(StopReason reason);

// The lower of two protocol versions compared as plain text.
std::string NegotiateProtocolVersion(std::string_view requested);

// Tool calls that run at once unless a setting says otherwise. Each one
// holds a gateway connection and, near its end, its answer; more calls than
// this wait unread in stdin.
inline constexpr std::size_t kDefaultMaxCallsInFlight = 512;

class Session {
 public:
  // While `max_calls_in_flight` tool calls run, no further input is read
  // (a notification to cancel one of them included) until one of them ends.
  Session(asio::io_context& io, StdioTransport& transport, const ToolRegistry& registry,
          ServerIdentity identity, std::size_t max_calls_in_flight = kDefaultMaxCallsInFlight);

  // Reads and serves until end of input (then waits for the calls in flight
  // and for their answers to be written) or until the output is closed (then
  // cancels the calls in flight and waits up to kShutdownGrace for them; only
  // the reader, which may be blocked on stdin for ever, is left behind). Fails
  // when the input ends before the peer initialized the session.
  tl::expected<StopReason, std::string> Serve();

  // Cancels every call in flight, starts no new one, and waits up to `grace`
  // for the cancelled calls to finish. Returns how many are still running.
  // Thread-safe.
  std::size_t CancelAll(std::chrono::milliseconds grace);

 private:
  void OnLine(const std::string& line);
  struct Method;
  static const Method* FindMethod(std::string_view name);

  void OnRequest(const Incoming& in);
  void OnInitialize(const Incoming& in);
  void OnNotification(const Incoming& in);
  void StartToolCall(const Json& id, const Json& params);
  void OnToolCallDone(const Json& id, const std::string& key, const std::string& tool,
                      std::chrono::steady_clock::time_point start, bool cancelled,
                      const std::exception_ptr& error, CallToolResult result);
  void Write(std::string line);
  // Notes that the server went idle: once it has stayed so for
  // kIdleTrimDelay with no answer waiting, the heap's free memory is given
  // back. Under mu_.
  void ScheduleIdleTrimLocked();
  void ArmIdleTrimLocked(std::chrono::steady_clock::time_point when);

  asio::io_context& io_;
  StdioTransport& transport_;
  const ToolRegistry& registry_;
  ServerIdentity identity_;
  const std::size_t max_calls_in_flight_;
  bool initialized_ = false;  // line handling only
  Json client_info_;          // line handling only

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<std::stop_source>> in_flight_;
  std::size_t running_ = 0;
  bool input_done_ = false;
  bool shutting_down_ = false;                        // no new call starts
  std::chrono::steady_clock::time_point idle_since_;  // when running_ last fell to 0
  bool trim_armed_ = false;                           // idle_timer_ has a wait queued
  asio::steady_timer idle_timer_;
};

}  // namespace tarnwick::mcp
