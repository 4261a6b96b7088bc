// The protocol engine: the initialize handshake, method dispatch, default
// answers, and a map of in-flight tool calls to their cancel handles.
// Every tools/call runs as its own task on the io_context; answers are written
// as they complete. The reader thread alone touches the handshake state; the
// in-flight map is guarded by a mutex.
#pragma once

#include <asio/io_context.hpp>
#include <condition_variable>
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

struct ServerIdentity {
  OrderedJson capabilities;  // e.g. {"tools": {}}
  OrderedJson server_info;   // name, title, version
};

enum class StopReason { kClosed, kOutputClosed };
std::string_view StopReasonName(StopReason reason);

// The lower of two protocol versions compared as plain text.
std::string NegotiateProtocolVersion(std::string_view requested);

class Session {
 public:
  Session(asio::io_context& io, StdioTransport& transport, const ToolRegistry& registry,
          ServerIdentity identity);

  // Reads and serves until end of input (then waits for the calls in flight)
  // or until the output is closed. Fails when the input ends before the peer
  // initialized the session.
  tl::expected<StopReason, std::string> Serve();

 private:
  void OnLine(std::string line);
  void OnRequest(Incoming in);
  void OnNotification(const Incoming& in);
  void StartToolCall(const Json& id, const Json& params);
  void Write(const std::string& line);

  asio::io_context& io_;
  StdioTransport& transport_;
  const ToolRegistry& registry_;
  ServerIdentity identity_;
  bool initialized_ = false;  // reader thread only
  Json client_info_;          // reader thread only

  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<std::stop_source>> in_flight_;
  std::size_t running_ = 0;
  bool input_done_ = false;
};

}  // namespace tarnwick::mcp
