#include "http_server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "api_key.h"
#include "common/json_depth.h"

namespace tarnwick::local_gateway {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListenBacklog = 1024;
// MHD's form parser holds a field's bytes in a buffer of this size.
constexpr std::size_t kFormBufferBytes = std::size_t{64} * 1024;
// Bytes asked of a streamed answer per call (MHD caps it by what the
// connection's memory has left).
constexpr std::size_t kStreamBlockBytes = std::size_t{256} * 1024;
// A client that has gone is noticed within this; polling its socket more
// often than this would cost a system call per step of a long statement.
constexpr auto kClientCheckInterval = std::chrono::milliseconds(50);
// How long Stop waits for requests still receiving their body.
constexpr auto kDrainTime = std::chrono::seconds(10);
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// A body that has not moved for this long, from a client that has hung up,
// will not be completed.
constexpr auto kStalledBodyTime = std::chrono::seconds(1);

struct TooManyValues {};

std::string Lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string TooLargeText() {
  return "request body is larger than the limit of " + std::to_string(kMaxJsonBodyBytes) + " bytes";
}

}  // namespace

ClientGone WatchForHangUp(int fd) {
  // Atomic, since the store may poll from a thread of its own.
  struct State {
    std::atomic<Clock::rep> next{0};
    std::atomic<bool> gone{false};
  };
  return [fd, state = std::make_shared<State>()] {
    if (state->gone.load() || fd < 0) return state->gone.load();
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep next = state->next.load();
    if (now < next ||
        !state->next.compare_exchange_strong(
            next,
            now + std::chrono::duration_cast<Clock::duration>(kClientCheckInterval).count())) {
      return state->gone.load();
    }
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      state->gone.store(true);
    }
    return state->gone.load();
  };
}

std::string Request::Param(const std::string& name) const {
  const auto it = query.find(name);
  return it == query.end() ? std::string() : it->second;
}

std::string Request::Header(const std::string& lowercase_name) const {
  const auto it = headers.find(lowercase_name);
  return it == headers.end() ? std::string() : it->second;
}

Response JsonResponse(int status, const Json& body) {
  Response response;
  response.status = status;
  response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return response;
}

Response ErrorResponse(int status, const std::string& error) {
  return JsonResponse(status, Json{{"success", false}, {"error", error}});
}

Response DataResponse(Json data) {
  return JsonResponse(200, Json{{"success", true}, {"data", std::move(data)}});
}

tl::expected<Json, Refusal> ReadJsonObject(const Request& req) {
  const std::string& body = req.body;
  if (body.empty()) {
    return tl::make_unexpected(Refusal{400, "request body must be a JSON object; it is empty"});
  }
  // JSON text never holds a raw NUL, and the parser would stop at one as if
  // the text had ended there.
  if (body.find('\0') != std::string::npos) {
    return tl::make_unexpected(Refusal{400, "malformed JSON body: it contains a NUL byte"});
  }
  // Checked before the parse: serialising a very deep value overflows the stack.
  if (!common::JsonDepthWithin(body, kMaxJsonDepth)) {
    return tl::make_unexpected(
        Refusal{400, "malformed JSON body: nested deeper than " + std::to_string(kMaxJsonDepth)});
  }
  std::size_t values = 0;
  const Json::parser_callback_t count = [&values](int, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::value || event == Json::parse_event_t::object_start ||
        event == Json::parse_event_t::array_start) {
      if (++values > kMaxJsonValues) throw TooManyValues{};
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(body, count);
  } catch (const TooManyValues&) {
    return tl::make_unexpected(Refusal{413, "request body holds more than the limit of " +
                                                std::to_string(kMaxJsonValues) + " JSON values"});
  } catch (const Json::exception& e) {
    // parse_error, and out_of_range for numbers such as 1e400.
    return tl::make_unexpected(Refusal{400, std::string("malformed JSON body: ") + e.what()});
  }
  if (!value.is_object()) {
    return tl::make_unexpected(Refusal{400, "request body must be a JSON object"});
  }
  return value;
}

// One request from its head to its answer. Owned by MHD's per-request
// context; a worker uses it only while the connection is suspended, when MHD
// cannot finish the request.
struct GatewayServer::Exchange {
  enum class Phase { kReceiving, kWorking, kReady };
  Request request;
  const RouteEntry* route = nullptr;
  Phase phase = Phase::kReceiving;
  bool body_too_large = false;
  std::unique_ptr<FormReceiver> form;
  MHD_PostProcessor* form_parser = nullptr;
  bool form_broken = false;
  bool form_whole = false;
  Response answer;             // set by the worker before it resumes the connection
  Tracked* tracked = nullptr;  // outlives the exchange; its fields under tracked_mu_

  ~Exchange() {
    if (form_parser != nullptr) MHD_destroy_post_processor(form_parser);
  }
};

// One open connection, as the sweeper sees it: waiting for a head or
// receiving a body, and since when.
struct GatewayServer::Tracked {
  int fd = -1;
  bool awaiting_head = true;
  bool receiving_body = false;
  bool cut = false;
  Clock::time_point since;  // of the head awaited, or of the body's last bytes
};

struct Callbacks {
  using Exchange = GatewayServer::Exchange;
  using Stream = decltype(Response::stream);

  static MHD_Result Answer(MHD_Connection* connection, const std::string& method,
                           const std::string& path, Response response) {
    if (response.status >= 500) {
      // The body of a server error carries its reason; it goes to the log
      // whole, since nothing else records it.
      spdlog::warn("{} {} -> {}: {}", method, path, response.status, response.body);
    } else {
      spdlog::debug("{} {} -> {}", method, path, response.status);
    }
    MHD_Response* r = nullptr;
    if (response.stream && response.stream_size > 0) {
      auto* stream = new Stream(std::move(response.stream));
      r = MHD_create_response_from_callback(
          response.stream_size, kStreamBlockBytes,
          [](void* cls, std::uint64_t pos, char* buf, std::size_t max) -> ssize_t {
            auto& read = *static_cast<Stream*>(cls);
            const long n = read(pos, buf, max);
            // A file cut short behind our back ends the answer early; the
            // client sees fewer bytes than announced.
            return n > 0 ? static_cast<ssize_t>(n) : MHD_CONTENT_READER_END_WITH_ERROR;
          },
          stream, [](void* cls) { delete static_cast<Stream*>(cls); });
      if (r == nullptr) delete stream;
    } else {
      auto* body = new std::string(std::move(response.body));
      r = MHD_create_response_from_buffer_with_free_callback_cls(
          body->size(), body->data(), [](void* cls) { delete static_cast<std::string*>(cls); },
          body);
      if (r == nullptr) delete body;
    }
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
    if (response.close_connection) {
      MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    MHD_destroy_response(r);
    return queued;
  }

  // A refusal made before the body is read: the body's bytes may still be on
  // the way, so the connection cannot carry another request.
  static MHD_Result Refuse(MHD_Connection* connection, const std::string& method,
                           const std::string& path, int status, const std::string& error) {
    Response response = ErrorResponse(status, error);
    response.close_connection = true;
    return Answer(connection, method, path, std::move(response));
  }

  static void ReadHead(MHD_Connection* connection, Request& req, int* content_lengths,
                       bool* lengths_differ) {
    struct Context {
      Request* req;
      int* content_lengths;
      bool* lengths_differ;
      std::string first_length;
    } context{&req, content_lengths, lengths_differ, {}};
    MHD_get_connection_values_n(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char* value,
           std::size_t value_size) {
          auto& c = *static_cast<Context*>(cls);
          std::string name = Lowercase(std::string_view(key, key_size));
          std::string text = value == nullptr ? std::string() : std::string(value, value_size);
          if (name == "content-length") {
            if (++*c.content_lengths == 1) {
              c.first_length = text;
            } else if (text != c.first_length) {
              *c.lengths_differ = true;
            }
          }
          c.req->headers.emplace(std::move(name), std::move(text));
          return MHD_YES;
        },
        &context);
    MHD_get_connection_values_n(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char* value,
           std::size_t value_size) {
          auto& r = *static_cast<Request*>(cls);
          r.query.emplace(std::string(key, key_size),
                          value == nullptr ? std::string() : std::string(value, value_size));
          return MHD_YES;
        },
        &req);
  }

  static MHD_Result OnFormData(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                               const char*, const char* data, std::uint64_t off, std::size_t size) {
    auto& exchange = *static_cast<Exchange*>(cls);
    exchange.form->OnField(key == nullptr ? std::string_view() : std::string_view(key), off == 0,
                           data, size);
    return MHD_YES;
  }

  // The head has arrived: the key, the framing and the route are checked
  // before any of the body is asked for.
  static MHD_Result Begin(GatewayServer& server, MHD_Connection* connection, const char* url,
                          const char* method, void** con_cls) {
    auto exchange = std::make_unique<Exchange>();
    {
      std::lock_guard lock(server.tracked_mu_);
      const auto it = server.tracked_.find(connection);
      if (it != server.tracked_.end()) {
        exchange->tracked = it->second.get();
        exchange->tracked->awaiting_head = false;
        exchange->tracked->receiving_body = true;
        exchange->tracked->since = Clock::now();
      }
    }
    Request& req = exchange->request;
    req.method = method;
    req.path = url;
    int content_lengths = 0;
    bool lengths_differ = false;
    ReadHead(connection, req, &content_lengths, &lengths_differ);

    const auto key = req.headers.find("api-key");
    if (!KeyMatches(server.api_key_, key == req.headers.end() ? "" : key->second)) {
      return Refuse(connection, req.method, req.path, 401, "missing or wrong api-key header");
    }
    if (lengths_differ) {
      return Refuse(connection, req.method, req.path, 400,
                    "the request has Content-Length headers that disagree");
    }
    {
      std::lock_guard lock(server.mu_);
      if (server.stopping_) {
        return Refuse(connection, req.method, req.path, 503, "the gateway is stopping");
      }
    }
    const auto route = server.routes_.find({req.method, req.path});
    if (route == server.routes_.end()) {
      return Refuse(connection, req.method, req.path, 404,
                    "no route for " + req.method + " " + req.path);
    }
    exchange->route = &route->second;
    if (route->second.form) {
      auto receiver = route->second.form(req);
      if (!receiver) {
        Response refusal = std::move(receiver.error());
        refusal.close_connection = true;
        return Answer(connection, req.method, req.path, std::move(refusal));
      }
      exchange->form = std::move(*receiver);
      exchange->form_parser =
          MHD_create_post_processor(connection, kFormBufferBytes, &OnFormData, exchange.get());
      if (exchange->form_parser == nullptr) {
        return Refuse(connection, req.method, req.path, 400,
                      "the multipart/form-data body has no usable boundary");
      }
    } else if (content_lengths > 0) {
      // A body declared too large is refused before a byte of it is read.
      const std::string& length = req.headers["content-length"];
      errno = 0;
      const unsigned long long declared = std::strtoull(length.c_str(), nullptr, 10);
      if (errno != 0 || declared > kMaxJsonBodyBytes) {
        return Refuse(connection, req.method, req.path, 413, TooLargeText());
      }
      req.body.reserve(static_cast<std::size_t>(declared));
    }
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      req.client_gone = WatchForHangUp(info->connect_fd);
    } else {
      req.client_gone = [] { return false; };
    }
    {
      std::lock_guard lock(server.mu_);
      ++server.exchanges_;
    }
    *con_cls = exchange.release();
    return MHD_YES;
  }

  static void Work(GatewayServer& server, MHD_Connection* connection, Exchange& exchange) {
    exchange.phase = Exchange::Phase::kWorking;
    if (exchange.tracked != nullptr) {
      std::lock_guard lock(server.tracked_mu_);
      exchange.tracked->receiving_body = false;
    }
    MHD_suspend_connection(connection);
    server.Post([connection, &exchange] {
      Response answer;
      try {
        answer = exchange.form ? exchange.form->Finish(exchange.form_whole)
                               : exchange.route->plain(exchange.request);
      } catch (const std::exception& e) {
        answer = ErrorResponse(500, std::string("internal error: ") + e.what());
      }
      exchange.answer = std::move(answer);
      exchange.phase = Exchange::Phase::kReady;
      MHD_resume_connection(connection);
    });
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                              const char* method, const char*, const char* upload_data,
                              std::size_t* upload_data_size, void** con_cls) {
    auto& server = *static_cast<GatewayServer*>(cls);
    if (*con_cls == nullptr) return Begin(server, connection, url, method, con_cls);
    auto& exchange = *static_cast<Exchange*>(*con_cls);
    if (*upload_data_size != 0) {
      const std::size_t size = *upload_data_size;
      *upload_data_size = 0;
      if (exchange.tracked != nullptr) {
        std::lock_guard lock(server.tracked_mu_);
        exchange.tracked->since = Clock::now();
      }
      if (exchange.form) {
        if (!exchange.form_broken &&
            MHD_post_process(exchange.form_parser, upload_data, size) != MHD_YES) {
          exchange.form_broken = true;
        }
      } else if (!exchange.body_too_large) {
        std::string& body = exchange.request.body;
        if (body.size() + size > kMaxJsonBodyBytes) {
          // Chunked framing gave no length to refuse early: the rest is
          // read and dropped, and the answer is a 413.
          exchange.body_too_large = true;
          std::string().swap(body);
        } else {
          body.append(upload_data, size);
        }
      }
      return MHD_YES;
    }
    switch (exchange.phase) {
      case Exchange::Phase::kReceiving:
        if (exchange.body_too_large) {
          return Refuse(connection, exchange.request.method, exchange.request.path, 413,
                        TooLargeText());
        }
        if (exchange.form) {
          exchange.form_whole =
              MHD_destroy_post_processor(exchange.form_parser) == MHD_YES && !exchange.form_broken;
          exchange.form_parser = nullptr;
        }
        Work(server, connection, exchange);
        return MHD_YES;
      case Exchange::Phase::kWorking:
        return MHD_YES;
      case Exchange::Phase::kReady:
        break;
    }
    return Answer(connection, exchange.request.method, exchange.request.path,
                  std::move(exchange.answer));
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** con_cls,
                          MHD_RequestTerminationCode) {
    auto& server = *static_cast<GatewayServer*>(cls);
    {
      std::lock_guard lock(server.tracked_mu_);
      const auto it = server.tracked_.find(connection);
      if (it != server.tracked_.end()) {
        it->second->awaiting_head = true;
        it->second->receiving_body = false;
        it->second->since = Clock::now();
      }
    }
    if (*con_cls == nullptr) return;
    delete static_cast<Exchange*>(*con_cls);
    *con_cls = nullptr;
    std::lock_guard lock(server.mu_);
    --server.exchanges_;
    server.changed_.notify_all();
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void**,
                           MHD_ConnectionNotificationCode change) {
    auto& server = *static_cast<GatewayServer*>(cls);
    std::lock_guard lock(server.tracked_mu_);
    if (change == MHD_CONNECTION_NOTIFY_STARTED) {
      auto tracked = std::make_unique<GatewayServer::Tracked>();
      if (const MHD_ConnectionInfo* info =
              MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD)) {
        tracked->fd = info->connect_fd;
        // Small answers on a kept-alive connection would otherwise wait for
        // the peer's delayed acknowledgement.
        int yes = 1;
        ::setsockopt(tracked->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      }
      tracked->since = Clock::now();
      server.tracked_[connection] = std::move(tracked);
    } else {
      server.tracked_.erase(connection);
    }
  }

  static void Log(void*, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, args);
    std::string_view line(text);
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    spdlog::debug("http: {}", line);
  }
};

GatewayServer::GatewayServer(std::string api_key, const ServerLimits& limits)
    : api_key_(std::move(api_key)), limits_(limits) {}

GatewayServer::~GatewayServer() {
  Stop();
  {
    std::lock_guard lock(mu_);
    workers_exit_ = true;
  }
  changed_.notify_all();
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  if (sweeper_.joinable()) sweeper_.join();
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void GatewayServer::Route(const std::string& method, const std::string& path, Handler handler) {
  routes_[{method, path}] = RouteEntry{std::move(handler), {}};
}

void GatewayServer::FormRoute(const std::string& method, const std::string& path,
                              FormHandler handler) {
  routes_[{method, path}] = RouteEntry{{}, std::move(handler)};
}

void GatewayServer::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++working_;
    tasks_.push_back(std::move(task));
  }
  changed_.notify_all();
}

void GatewayServer::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return workers_exit_ || !tasks_.empty(); });
    if (tasks_.empty()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    --working_;
    changed_.notify_all();
  }
}

// Two cuts MHD does not make itself. Its time-out counts from the last byte
// received, so a head sent a byte at a time would never end; the head
// deadline counts from the head's start. And when a client's last body bytes
// and its hang-up arrive together, MHD can miss the hang-up until its idle
// time-out, which would keep a half-received upload's file that long.
void GatewayServer::SweepLoop() {
  std::unique_lock lock(mu_);
  while (!workers_exit_) {
    changed_.wait_for(lock, kSweepInterval);
    const auto now = Clock::now();
    std::lock_guard tracked_lock(tracked_mu_);
    for (auto& [connection, tracked] : tracked_) {
      if (tracked->cut || tracked->fd < 0) continue;
      bool cut = tracked->awaiting_head && now - tracked->since > limits_.head_timeout;
      if (!cut && tracked->receiving_body && now - tracked->since > kStalledBodyTime) {
        pollfd p{tracked->fd, POLLRDHUP, 0};
        cut = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
      }
      if (cut) {
        // MHD closes the connection once it sees the socket shut; the
        // descriptor stays open (and ours to use) until MHD reports it closed.
        ::shutdown(tracked->fd, SHUT_RDWR);
        tracked->cut = true;
      }
    }
  }
}

tl::expected<int, std::string> GatewayServer::Bind(const std::string& host, int port) {
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      rc != 0) {
    return tl::make_unexpected("cannot bind " + where + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          found->ai_protocol);
  if (fd < 0) return tl::make_unexpected("cannot bind " + where + ": " + std::strerror(errno));
  // SO_REUSEADDR lets a restart rebind at once; SO_REUSEPORT is left off so
  // that a second gateway cannot silently share the port.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    std::string message = "cannot bind " + where + ": " + std::strerror(error);
    if (error == EADDRINUSE) {
      message +=
          " (another program, perhaps another gateway, listens there); choose another address "
          "with --listen HOST:PORT or TARNWICK_GATEWAY_LISTEN";
    }
    return tl::make_unexpected(message);
  }
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
  const int bound_port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  // One polling thread: it only moves bytes (the routes run on the workers),
  // and a pool of them would split the connection limit between them.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                   MHD_USE_ERROR_LOG;
  if (found->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Callbacks::OnRequest, this, MHD_OPTION_EXTERNAL_LOGGER,
      &Callbacks::Log, nullptr, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(limits_.max_connections), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      limits_.connection_memory_bytes, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(limits_.idle_timeout.count()), MHD_OPTION_NOTIFY_COMPLETED,
      &Callbacks::OnCompleted, this, MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::OnConnection, this,
      MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1u, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    ::close(fd);
    return tl::make_unexpected("cannot serve on " + where + ": the HTTP server did not start");
  }
  listen_fd_ = fd;
  for (int i = 0; i < std::max(1, limits_.worker_threads); ++i) {
    workers_.emplace_back([this] { WorkerLoop(); });
  }
  sweeper_ = std::thread([this] { SweepLoop(); });
  return bound_port;
}

void GatewayServer::Run() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return stopping_; });
  if (daemon_ == nullptr) return;
  lock.unlock();
  // No new connections from here; the listening socket stays ours to close.
  MHD_quiesce_daemon(daemon_);
  lock.lock();
  // Requests being received get kDrainTime to finish; a request whose
  // handler runs is always waited for, since MHD must not be stopped while
  // a connection is suspended.
  const auto deadline = Clock::now() + kDrainTime;
  while (exchanges_ != 0 && (Clock::now() < deadline || working_ != 0)) {
    changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
  lock.unlock();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  // Every connection's descriptor is closed now; the sweeper must not use one.
  std::lock_guard tracked_lock(tracked_mu_);
  tracked_.clear();
}

void GatewayServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
}

}  // namespace tarnwick::local_gateway
