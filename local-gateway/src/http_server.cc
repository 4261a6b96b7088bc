#include "http_server.h"

#include <netinet/in.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>
#include <thread>

#include "api_key.h"

namespace tarnwick::local_gateway {
namespace {

// The packaged server library listens with a backlog of 5, so a burst of new
// connections would be refused; `listen` on a listening socket only raises it.
constexpr int kListenBacklog = 1024;
// Each keep-alive connection holds one worker while it is open, so the pool
// is sized for the connection pool of a busy MCP server, not for the cores.
constexpr std::size_t kWorkerThreads = 128;

// Nesting depth of a JSON text, counted outside strings; parsing is not
// bounded by the library, and serialising a very deep value overflows the stack.
bool DepthWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bool HasBodyFraming(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

}  // namespace

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& error) {
  SendJson(res, status, Json{{"success", false}, {"error", error}});
}

void SendData(httplib::Response& res, Json data) {
  SendJson(res, 200, Json{{"success", true}, {"data", std::move(data)}});
}

tl::expected<Json, Refusal> ReadJsonObject(const httplib::Request& req,
                                           const httplib::ContentReader* reader) {
  std::string body;
  if (reader != nullptr) {
    if (req.get_header_value<std::uint64_t>("Content-Length") > kMaxJsonBodyBytes) {
      return tl::make_unexpected(Refusal{413, "request body is larger than the limit of " +
                                                  std::to_string(kMaxJsonBodyBytes) + " bytes"});
    }
    bool too_large = false;
    const bool complete = (*reader)([&](const char* data, std::size_t n) {
      if (body.size() + n > kMaxJsonBodyBytes) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_large) {
      return tl::make_unexpected(Refusal{413, "request body is larger than the limit of " +
                                                  std::to_string(kMaxJsonBodyBytes) + " bytes"});
    }
    if (!complete) return tl::make_unexpected(Refusal{400, "request body was not fully received"});
  }
  if (body.empty()) {
    return tl::make_unexpected(Refusal{400, "request body must be a JSON object; it is empty"});
  }
  // JSON text never holds a raw NUL, and the parser would stop at one as if
  // the text had ended there.
  if (body.find('\0') != std::string::npos) {
    return tl::make_unexpected(Refusal{400, "malformed JSON body: it contains a NUL byte"});
  }
  if (!DepthWithin(body, kMaxJsonDepth)) {
    return tl::make_unexpected(
        Refusal{400, "malformed JSON body: nested deeper than " + std::to_string(kMaxJsonDepth)});
  }
  Json value;
  try {
    value = Json::parse(body);
  } catch (const Json::exception& e) {
    // parse_error, and out_of_range for numbers such as 1e400.
    return tl::make_unexpected(Refusal{400, std::string("malformed JSON body: ") + e.what()});
  }
  if (!value.is_object()) {
    return tl::make_unexpected(Refusal{400, "request body must be a JSON object"});
  }
  return value;
}

GatewayServer::GatewayServer(std::string api_key)
    : api_key_(std::move(api_key)), server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Without it every small answer on a kept-alive connection waits ~40 ms
  // for the peer's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(10000);

  // The library's default also sets SO_REUSEPORT, with which a second gateway
  // could silently share the port; SO_REUSEADDR alone lets a restart rebind.
  // The socket is remembered so that Bind can raise its backlog.
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listen_fd_ = sock;
  });

  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!KeyMatches(api_key_, req.get_header_value("api-key"))) {
      SendError(res, 401, "missing or wrong api-key header");
      // The body, if any, is left unread: the connection cannot be reused.
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A request without Content-Length or chunked framing has no body; the
    // library would otherwise wait for the peer to close before routing it.
    if (req.method != "GET" && req.method != "HEAD" && !HasBodyFraming(req)) {
      Dispatch(req, res, nullptr);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { Dispatch(req, res, &reader); };
  auto without_reader = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res, nullptr);
  };
  server_->Get(".*", without_reader);
  server_->Post(".*", with_reader);
  server_->Put(".*", with_reader);
  server_->Patch(".*", with_reader);
  server_->Delete(".*", with_reader);
  server_->Options(".*", without_reader);

  // Answers the library makes itself (bad request line, 413 ...) get a JSON body.
  server_->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.content_provider_) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        SendError(res, res.status, "HTTP error " + std::to_string(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    std::exception_ptr) { SendError(res, 500, "internal error"); });
  server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    spdlog::debug("{} {} -> {}", req.method, req.path, res.status);
  });
}

GatewayServer::~GatewayServer() = default;

void GatewayServer::Route(const std::string& method, const std::string& path, Handler handler) {
  routes_[{method, path}] = std::move(handler);
}

void GatewayServer::Dispatch(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  const auto route = routes_.find({req.method, req.path});
  if (route == routes_.end()) {
    SendError(res, 404, "no route for " + req.method + " " + req.path);
    return;
  }
  try {
    route->second(req, res, reader);
  } catch (const std::exception& e) {
    spdlog::error("{} {} failed: {}", req.method, req.path, e.what());
    SendError(res, 500, std::string("internal error: ") + e.what());
  }
}

tl::expected<int, std::string> GatewayServer::Bind(const std::string& host, int port) {
  int bound = 0;
  if (port == 0) {
    bound = server_->bind_to_any_port(host);
    if (bound <= 0) return tl::make_unexpected("cannot bind " + host + " to a free port");
  } else {
    if (!server_->bind_to_port(host, port)) {
      return tl::make_unexpected("cannot bind " + host + ":" + std::to_string(port));
    }
    bound = port;
  }
  if (listen_fd_ >= 0) ::listen(listen_fd_, kListenBacklog);
  return bound;
}

void GatewayServer::Run() {
  if (!stop_requested_.load()) server_->listen_after_bind();
  run_finished_.store(true);
}

void GatewayServer::Stop() {
  stop_requested_.store(true);
  // The library ignores stop() until its accept loop has started.
  while (!server_->is_running() && !run_finished_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
}

}  // namespace tarnwick::local_gateway
