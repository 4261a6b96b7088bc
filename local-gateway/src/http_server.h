// GatewayServer: the local gateway's HTTP layer. It owns the listening socket
// and a pool of worker threads, checks the "api-key" header of every request
// before anything else happens, and hands each request to the handler routed
// for its method and exact path. Every answer it makes itself (no key, no
// route, unreadable body, a handler that threw) is JSON of the form
// {"success": false, "error": "..."}.
//
// Threading: routes are added before Bind, then read-only. Handlers run on the
// pool's threads, several at once, and must be thread-safe. Stop may be called
// from any thread at any time; Run returns once the requests in flight are
// answered.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace tarnwick::local_gateway {

using Json = nlohmann::json;

// `reader` is null when the request carries no body (no Content-Length and no
// chunked framing); otherwise the handler must read the body through it.
using Handler = std::function<void(const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader* reader)>;

// A refusal before the handler's own work: an HTTP status and its error text.
struct Refusal {
  int status = 400;
  std::string error;
};

// Largest JSON body accepted; larger ones are refused with 413 (uploads are
// streamed and are not bounded by this).
inline constexpr std::size_t kMaxJsonBodyBytes = std::size_t{64} << 20;
// Deepest nesting of arrays and objects accepted in a JSON body.
inline constexpr int kMaxJsonDepth = 256;

void SendJson(httplib::Response& res, int status, const Json& body);
void SendError(httplib::Response& res, int status, const std::string& error);
// {"success": true, "data": data} with status 200.
void SendData(httplib::Response& res, Json data);

// Reads and parses a JSON object body of at most kMaxJsonBodyBytes.
tl::expected<Json, Refusal> ReadJsonObject(const httplib::Request& req,
                                           const httplib::ContentReader* reader);

class GatewayServer {
 public:
  explicit GatewayServer(std::string api_key);
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  void Route(const std::string& method, const std::string& path, Handler handler);

  // Binds and starts listening (connections queue from here on). Port 0 takes
  // a free port. Returns the port bound, or the reason it failed.
  tl::expected<int, std::string> Bind(const std::string& host, int port);
  // Serves until Stop; then lets the requests in flight finish and returns.
  void Run();
  void Stop();

 private:
  void Dispatch(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);

  const std::string api_key_;
  std::unique_ptr<httplib::Server> server_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> run_finished_{false};
};

}  // namespace tarnwick::local_gateway
