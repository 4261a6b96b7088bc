/*
 * Runs an HTTP or HTTPS server inside the test process and passes every routed request through
 * Serve. Serve copies the request into a record, stores it and wakes waiting tests, and only then
 * looks up the test's handler by method and path and runs it. The library's own routes are
 * catch-alls, so requests without a handler are recorded too. One mutex guards both the route
 * table and the record list and is never held while a handler runs.
 */
#include "fake_gateway.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tls_cert.h"

namespace tarnwick::testing {
namespace {

// The packaged server library listens with a backlog of 5, far too small for
// load tests that open hundreds of connections at once; `listen` on an already
// listening socket only updates the backlog.
constexpr int kListenBacklog = 1024;
// Enough workers for a few hundred concurrent delayed answers: each keep-alive
// connection holds one worker for its lifetime.
constexpr std::size_t kWorkerThreads = 320;

// The cast to unsigned char in the lambda matters: tolower is undefined for negative values, which
// bytes above 127 can be as plain char.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Returns -1 for anything that is not a hex digit, which FormDecode uses as its validity test.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding: '+' is a space, %XX a byte.
std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter A. The loop's own increment steps over the
      // '%', so only the two digits are skipped here.
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      // An incomplete or malformed escape is kept literally: "100%" and "%zz" come out unchanged.
      out.push_back(c);
    }
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded %26 or %3D inside a value is not taken for a
// separator. Only the first '=' divides an item: "a=b=c&&d" gives (a, "b=c") and (d, ""), with the
// empty item skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view item = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(FormDecode(item), std::string());
    } else {
      pairs.emplace_back(FormDecode(item.substr(0, eq)), FormDecode(item.substr(eq + 1)));
    }
  }
  return pairs;
}

void AppendBounded(std::string& into, const char* data, std::size_t n) {
  constexpr std::size_t kCap = FakeGateway::kMaxRecordedBytes;
  // The inner min keeps the unsigned subtraction from wrapping. With 10 bytes of room and a chunk
  // of 4096, the first 10 are kept and the rest dropped.
  std::size_t room = kCap - std::min(into.size(), kCap);
  into.append(data, std::min(room, n));
}

bool HasBodyFraming(const httplib::Request& req) {
  return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

}  // namespace

// The order matters: options and handlers are set before the bind, the backlog is raised once the
// socket exists, and the accept thread starts last. A setup failure aborts the test binary, since
// no test could run without the server.
FakeGateway::FakeGateway(Scheme scheme) : scheme_(scheme) {
  // A client that hangs up mid-answer must not kill the test binary when the
  // server writes through TLS (plain sends already use MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);

  if (scheme_ == Scheme::kHttps) {
    SelfSignedCert cert;  // the server context keeps its own references
    server_ = std::make_unique<httplib::SSLServer>(cert.cert(), cert.key());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) {
    std::fprintf(stderr, "fake gateway: server setup failed\n");
    std::abort();
  }
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000);

  // No SO_REUSEPORT (the library default): with it two servers could silently
  // share a port. Remember the socket so the backlog can be raised after bind.
  int listen_fd = -1;
  // Called during bind_to_any_port below, while the local it writes to is still alive.
  server_->set_socket_options([&listen_fd](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listen_fd = sock;
  });

  // Taking the reader form lets Serve consume the body chunk by chunk and keep only its start, so
  // a huge upload is never held whole.
  auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { Serve(req, res, &reader); };
  auto without_reader = [this](const httplib::Request& req, httplib::Response& res) {
    Serve(req, res, nullptr);
  };
  // A request without Content-Length or chunked framing has no body; the
  // library would otherwise wait for the peer to close before routing it.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // GET and HEAD go on to normal routing. A POST with neither header is answered right here,
    // with a null reader and an empty body.
    if (req.method != "GET" && req.method != "HEAD" && !HasBodyFraming(req)) {
      Serve(req, res, nullptr);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_->Get(".*", without_reader);
  // Both forms are registered so that the request reaches Serve whichever way the library
  // dispatches it.
  server_->Post(".*", with_reader);
  server_->Post(".*", without_reader);
  server_->Put(".*", with_reader);
  server_->Put(".*", without_reader);
  server_->Patch(".*", with_reader);
  server_->Patch(".*", without_reader);
  server_->Delete(".*", with_reader);
  server_->Delete(".*", without_reader);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0 || listen_fd < 0) {
    std::fprintf(stderr, "fake gateway: bind failed\n");
    std::abort();
  }
  ::listen(listen_fd, kListenBacklog);

  listener_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so the destructor must not
  // be able to race ahead of it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeGateway::~FakeGateway() {
  // Set before stop(), so that handlers polling stopping() can return; one that keeps running
  // holds up the join below.
  stopping_.store(true);
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

std::string FakeGateway::base_url() const {
  return std::string(scheme_ == Scheme::kHttps ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

// Wraps the canned answer in a handler that owns its copy of the body and can therefore answer any
// number of requests.
void FakeGateway::Reply(std::string method, std::string path, int status, std::string body,
                        std::string content_type) {
  Handle(std::move(method), std::move(path),
         [status, body = std::move(body), content_type = std::move(content_type)](
             const httplib::Request&, httplib::Response& res) {
           res.status = status;
           res.set_content(body, content_type);
         });
}

void FakeGateway::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

// Returns a copy, so the caller runs the handler without the lock and the handler may itself call
// Reply or Handle. An empty handler means no route.
FakeGateway::Handler FakeGateway::FindRoute(const std::string& method,
                                            const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find({method, path});
  return it == routes_.end() ? Handler() : it->second;
}

std::vector<RecordedRequest> FakeGateway::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeGateway::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// The failure is non-fatal: the test goes on with an empty record.
RecordedRequest FakeGateway::last_request() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) {
    ADD_FAILURE() << "the fake gateway received no request";
    return {};
  }
  return requests_.back();
}

void FakeGateway::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Counts what is in the list now, so after ClearRequests the count starts again from zero.
// Requests already recorded satisfy it without waiting.
bool FakeGateway::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// Runs on a pool thread. The record is local until it is complete, so the lock is needed only for
// storing it. A null reader means the body, if there is one, is already in req.body.
void FakeGateway::Serve(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader* reader) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.remote_port = req.remote_port;
  rec.path = req.path;
  if (std::size_t q = req.target.find('?'); q != std::string::npos) {
    rec.raw_query = req.target.substr(q + 1);
  }
  rec.query = ParseQuery(rec.raw_query);
  for (const auto& [name, value] : req.headers) {
    std::string& slot = rec.headers[Lower(name)];
    // Repeated headers are joined: values "a" and "b" under one name become "a, b".
    slot = slot.empty() ? value : slot + ", " + value;
  }

  // The incoming request is const and its body is not filled in when a reader is used, so the
  // handler gets a copy completed below.
  httplib::Request seen = req;
  bool body_ok = true;
  if (reader != nullptr && req.is_multipart_form_data()) {
    body_ok = (*reader)(
        [&](const httplib::MultipartFormData& header) {
          // Each part's header arrives before its content, so the content callback can append to
          // the last part.
          rec.parts.push_back({header.name, header.filename, header.content_type, {}, 0});
          return true;
        },
        [&](const char* data, std::size_t n) {
          RecordedRequest::Part& part = rec.parts.back();
          // Counts the full chunk before the cap is applied.
          part.size += n;
          AppendBounded(part.content, data, n);
          return true;
        });
    for (const RecordedRequest::Part& part : rec.parts) {
      seen.files.emplace(part.name, httplib::MultipartFormData{part.name, part.content,
                                                               part.filename, part.content_type});
    }
  } else if (reader != nullptr) {
    body_ok = (*reader)([&](const char* data, std::size_t n) {
      rec.body_size += n;
      AppendBounded(rec.body, data, n);
      return true;
    });
  } else {
    rec.body_size = req.body.size();
    AppendBounded(rec.body, req.body.data(), req.body.size());
  }
  // Stays empty for multipart requests, whose content is in files.
  seen.body = rec.body;

  {
    std::lock_guard lock(mu_);
    // Stored before the body check and the route lookup, so broken and unrouted requests count as
    // well.
    requests_.push_back(rec);
  }
  arrived_.notify_all();

  if (!body_ok) {
    res.status = 400;
    res.set_content(R"({"detail":"unreadable body"})", "application/json");
    return;
  }
  Handler handler = FindRoute(req.method, req.path);
  if (!handler) {
    res.status = 404;
    res.set_content(R"({"detail":"no route"})", "application/json");
    return;
  }
  handler(seen, res);
}

}  // namespace tarnwick::testing
