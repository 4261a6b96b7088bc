// FakeGateway: an in-process HTTP(S) server on 127.0.0.1 that stands in for
// the remote gateway in tests. It answers canned replies or runs test-supplied
// handlers per method and exact path, and records every request it receives
// (method, path, query, headers, body, multipart parts).
//
// Threading: requests are served on the server's own thread pool (large
// enough for a few hundred concurrent slow answers). Every public method may
// be called from any thread, including from inside a handler (except the
// destructor). Handlers run on the pool's threads and must be thread-safe.
//
// Ownership: the object owns the listening socket, the pool and, for HTTPS,
// a self-signed certificate made at construction. The destructor stops the
// server and joins its threads; handlers should return promptly once
// `stopping()` is true.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarnwick::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string raw_query;                                   // exactly as received, without the '?'
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string> headers;              // lower-cased names
  // At most kMaxRecordedBytes of the body; `body_size` is the full length.
  std::string body;
  std::uint64_t body_size = 0;
  struct Part {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;     // at most kMaxRecordedBytes
    std::uint64_t size = 0;  // full length of the part's content
  };
  std::vector<Part> parts;  // multipart fields in order
  // The client's port: requests that share one came over one connection.
  int remote_port = -1;

  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeGateway {
 public:
  enum class Scheme { kHttp, kHttps };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Bodies and parts longer than this are recorded truncated (uploads in
  // benchmarks can be gigabytes); their full length is still recorded.
  static constexpr std::size_t kMaxRecordedBytes = std::size_t{1} << 20;

  explicit FakeGateway(Scheme scheme = Scheme::kHttp);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  int port() const { return port_; }

  // Canned answer for method + exact path (until replaced). Requests that match
  // no route get 404 {"detail":"no route"}.
  void Reply(std::string method, std::string path, int status, std::string body,
             std::string content_type = "application/json");
  // Full control (delays, streaming, broken transfers ...). The request given
  // to the handler carries the (possibly truncated) body in `body`, and for a
  // multipart request its parts in `files`.
  void Handle(std::string method, std::string path, Handler handler);

  std::vector<RecordedRequest> requests() const;  // thread-safe copy
  std::size_t request_count() const;
  // The most recent request; fails the calling test when there is none.
  RecordedRequest last_request() const;
  void ClearRequests();
  // Waits until at least `n` requests have arrived (recorded before their
  // handler runs). Returns false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // True once the destructor has begun; long-running handlers poll it.
  bool stopping() const { return stopping_.load(); }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader);
  Handler FindRoute(const std::string& method, const std::string& path) const;

  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread listener_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tarnwick::testing
