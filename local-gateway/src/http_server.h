// GatewayServer: the local gateway's HTTP layer, event-driven. A few polling
// threads (epoll) read request heads and bodies for every connection; no
// thread is held by a connection that is slow, idle or mid-head. Every request
// first has its "api-key" header checked, before a byte of its body is asked
// for (so no "100 Continue" is sent to a client without the key); then its
// route runs on a small pool of worker threads while the connection is
// suspended, and the answer is sent once it is ready. Requests pipelined on
// one connection are answered in order. Every answer the server makes itself
// (no key, no route, a body over a limit, a handler that threw) is JSON of the
// form {"success": false, "error": "..."}, and every 5xx is logged at WARN;
// only a head the HTTP library cannot parse or hold (malformed, or over the
// connection's memory) gets the library's own short answer before closing.
//
// Bounds: open connections, the bytes a connection may hold (its head above
// all, before the key is known), the time from a connection's opening or its
// previous answer to a complete request head, inactivity, and a buffered body
// (kMaxJsonBodyBytes). Form uploads are streamed and not bounded by size.
//
// Threading: routes are added before Bind, then read-only. Plain routes and
// FormReceiver::Finish run on the worker threads, several at once, and must be
// thread-safe; FormReceiver::OnField runs on a polling thread and must not
// block for long. Stop may be called from any thread; Run returns once the
// requests in flight are answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace tarnwick::local_gateway {

using Json = nlohmann::json;

// Largest buffered body accepted (a JSON body); a larger one is refused with
// 413 and the connection closed, before it is read when its length is
// declared. Uploads are streamed and are not bounded by this.
inline constexpr std::size_t kMaxJsonBodyBytes = std::size_t{64} << 20;
// Deepest nesting of arrays and objects accepted in a JSON body.
inline constexpr int kMaxJsonDepth = 256;
// Most JSON values (containers included) one body may hold: a parsed value
// costs tens of bytes however short its text, so the byte cap alone would let
// 64 MiB of "[]," cost over a gigabyte.
inline constexpr std::size_t kMaxJsonValues = std::size_t{1} << 20;

struct ServerLimits {
  // Connections open at once; further ones are closed as they arrive.
  int max_connections = 1024;
  // Bytes one connection may hold for its head and buffers; a head beyond
  // this is refused and the connection closed.
  std::size_t connection_memory_bytes = std::size_t{64} * 1024;
  // A whole request head must arrive within this of the connection opening
  // or of its previous answer (an idle kept-alive connection ends then too).
  std::chrono::seconds head_timeout{30};
  // A connection on which nothing moves for this long is closed.
  std::chrono::seconds idle_timeout{60};
  // Threads that run the routes.
  int worker_threads = 8;
};

// A refusal before the handler's own work: an HTTP status and its error text.
struct Refusal {
  int status = 400;
  std::string error;
};

// Answers true once the request's client has hung up; cheap enough to poll.
using ClientGone = std::function<bool()>;

// A ClientGone for the connected socket `fd` (which must stay open while it
// is used): polls for a hang-up without reading, so the bytes of a pipelined
// next request stay where they are, and at most once per 50 ms. Safe to call
// from several threads.
ClientGone WatchForHangUp(int fd);

struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names lowercased; the first of repeats
  // The body of a plain route, whole (at most kMaxJsonBodyBytes).
  std::string body;
  ClientGone client_gone;

  bool HasParam(const std::string& name) const { return query.count(name) != 0; }
  // The first value of a query parameter; empty when absent.
  std::string Param(const std::string& name) const;
  // A header's value by lowercase name; empty when absent.
  std::string Header(const std::string& lowercase_name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // When set, the answer is `stream_size` bytes read through `stream` (which
  // returns the count read at an offset, or <= 0 to cut the answer short).
  std::function<long(std::uint64_t offset, char* buffer, std::size_t size)> stream;
  std::uint64_t stream_size = 0;
  bool close_connection = false;
};

Response JsonResponse(int status, const Json& body);
Response ErrorResponse(int status, const std::string& error);
// {"success": true, "data": data} with status 200.
Response DataResponse(Json data);

// Parses the request's body as one JSON object, within kMaxJsonDepth and
// kMaxJsonValues.
tl::expected<Json, Refusal> ReadJsonObject(const Request& req);

// A route's work on a multipart/form-data body, which is streamed: the fields
// arrive in pieces on a polling thread, then Finish runs on a worker.
class FormReceiver {
 public:
  virtual ~FormReceiver() = default;
  // A piece of the value of the field `name`; `first` on its first piece.
  virtual void OnField(std::string_view name, bool first, const char* data, std::size_t size) = 0;
  // The body has ended; `whole` is false when the form was cut or malformed.
  virtual Response Finish(bool whole) = 0;
};

// Routes whose body is buffered whole (or is empty) run once it has arrived.
using Handler = std::function<Response(const Request& req)>;
// Called on a polling thread once the head of a form route's request has
// arrived; a Response refuses it at once (the connection is then closed).
using FormHandler =
    std::function<tl::expected<std::unique_ptr<FormReceiver>, Response>(const Request& req)>;

class GatewayServer {
 public:
  GatewayServer(std::string api_key, const ServerLimits& limits = {});
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  void Route(const std::string& method, const std::string& path, Handler handler);
  void FormRoute(const std::string& method, const std::string& path, FormHandler handler);

  // Binds, listens and starts serving. Port 0 takes a free port. Returns the
  // port bound, or the reason it failed (with the system's reason).
  tl::expected<int, std::string> Bind(const std::string& host, int port);
  // Blocks until Stop; then lets the requests in flight finish and returns.
  void Run();
  void Stop();

 private:
  struct Exchange;
  struct RouteEntry {
    Handler plain;
    FormHandler form;
  };
  struct Tracked;

  friend struct Callbacks;

  void Post(std::function<void()> task);
  void WorkerLoop();
  void SweepLoop();

  const std::string api_key_;
  const ServerLimits limits_;
  std::map<std::pair<std::string, std::string>, RouteEntry> routes_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  int exchanges_ = 0;                        // requests begun, not yet finished; mu_
  int working_ = 0;                          // tasks queued or running; mu_
  bool stopping_ = false;                    // mu_
  bool workers_exit_ = false;                // mu_
  std::vector<std::thread> workers_;
  std::thread sweeper_;

  // Connections waiting for a request head, for the head deadline.
  std::mutex tracked_mu_;
  std::map<MHD_Connection*, std::unique_ptr<Tracked>> tracked_;  // guarded by tracked_mu_
};

}  // namespace tarnwick::local_gateway
