// The gateway client: one `TarnwickClient` per configured endpoint, each with
// its own libcurl multi handle (its own connection pool) driven on the
// server's event loop. A request in flight holds no thread: `Send` suspends
// the calling coroutine and resumes it on its own executor when the transfer
// ends.
//
// Threading: a client is built at start-up and then shared by every call
// without locks; `Send` may be called from any thread at any time.
//
// Each request goes out at most once: curl's own resend of a request whose
// kept-alive connection died before an answer is refused (a repeated write
// could duplicate data at the gateway).
//
// Logging (target tarnwick_mcp_server::client): one debug line per request
// (method, path without its query, status, bytes, milliseconds) and one warn
// line per request that fails; never the key, the query or a body.
//
// Lifetime: the client's transfers run on the executor it is built with;
// destroy the client when no thread is running that executor's handlers and
// before its context goes. Destroying a client fails the transfers still in
// flight and posts their outcomes to the awaiting coroutines' executors, so
// the execution contexts of those callers must outlive the client.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "config/endpoints.h"

namespace tarnwick::client {

inline constexpr std::chrono::milliseconds kDefaultTimeout{120'000};
// Bytes a blocking sink receives at once at most; one such chunk is being
// written while at most one more fills.
inline constexpr std::size_t kSinkChunkBytes = std::size_t{1} << 20;
// Bytes gathered before they go to an idle blocking sink: each hand-off
// wakes a pool thread, so small ones would cost more than the write.
// Fewer bytes go once the body pauses or ends.
inline constexpr std::size_t kSinkMinBatchBytes = std::size_t{256} << 10;

// The failure text when the gateway closes a connection after the request
// went out but before any answer: the request is never sent a second time,
// since it may already have taken effect.
inline constexpr std::string_view kClosedBeforeAnswer =
    "connection closed before an answer arrived (the request may have reached the gateway; "
    "it was not sent again)";

// Whether an HTTP status is a success (200..299).
constexpr bool IsSuccessStatus(std::uint16_t status) { return status >= 200 && status <= 299; }

// Whether the base URL names one of the two schemes the client speaks
// (letter case ignored). Without one, curl would guess plain HTTP and send
// the key unencrypted, so such an endpoint's requests fail unsent.
bool HasHttpScheme(std::string_view url);
inline constexpr std::string_view kMissingScheme =
    "the endpoint URL has no http:// or https:// scheme; the request was not sent";

// The HTTP library's own error for a request that could not be completed
// (bad URL, no connection, TLS failure, time limit, cancellation).
struct HttpFailure {
  std::string message;
  bool cancelled = false;
  // Set when the answer's status line had arrived before the failure, i.e.
  // reading the body failed rather than sending the request.
  std::optional<std::uint16_t> status;
};

// A client that could not be made or a request that could not be sent: the
// carried error text and its display text.
struct ClientError {
  std::string cause;
  // "HTTP request failed: {}".
  std::string Display() const;
  static ClientError Http(std::string cause) { return {std::move(cause)}; }
};

// A file part streamed from an already open descriptor. The client takes
// ownership of `fd` and closes it when the transfer ends.
struct FilePart {
  std::string field_name;
  int fd = -1;
  std::uint64_t size = 0;  // declared as the part's length
  std::string file_name;
  std::string content_type;
};

struct Multipart {
  std::vector<std::pair<std::string, std::string>> text_fields;  // in order, before the file
  std::optional<FilePart> file;
};

// Receives the body of a 2xx answer as it arrives instead of buffering it.
// Returning false aborts the transfer, which then fails with an HttpFailure.
// Bodies of other statuses are always buffered.
using BodySink = std::function<bool(std::string_view chunk)>;

struct HttpRequest {
  std::string method = "GET";  // GET, POST or DELETE
  std::string path;            // appended to the base URL as is
  // Appended as application/x-www-form-urlencoded (space as '+'), in order.
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> json_body;  // compact JSON text
  // When set the request is a multipart POST: only the api-key header is
  // added and the multipart content type replaces the JSON one.
  std::optional<Multipart> multipart;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  BodySink success_sink;
  // False: the sink runs on the event loop while it drives the endpoint's
  // transfers, so it must never block (it would hold up every request of
  // the endpoint). True: it runs on the
  // blocking pool, one chunk at a time and in order: bytes go to an idle sink
  // in batches of at least kSinkMinBatchBytes (less when the body stalls or
  // ends) and gather (up to kSinkChunkBytes) while it is busy, and beyond
  // that the transfer pauses, so memory stays bounded. The answer is
  // delivered only after the sink has seen every byte.
  bool sink_may_block = false;
  // Upper bound on a buffered body; longer bodies fail the transfer.
  std::size_t max_buffered_body = std::size_t{256} << 20;
};

// Spare capacity a buffered body keeps after its last byte when its length was
// announced: a parser that reads ahead in whole blocks can then read the body
// in place instead of copying it first.
inline constexpr std::size_t kBodySpareBytes = 64;

struct HttpResponse {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;                  // raw bytes; empty when streamed to the sink
  std::uint64_t streamed_bytes = 0;  // bytes handed to the sink
};

using HttpResult = tl::expected<HttpResponse, HttpFailure>;

class TarnwickClient {
 public:
  // Builds the client, whose transfers run on `executor`. The HTTP library
  // and the connection pool are set up by the first request, so a server
  // that is never called does not pay for them; a failure there fails that
  // request and the ones after it.
  static tl::expected<std::shared_ptr<TarnwickClient>, ClientError> NewWithOptions(
      const asio::any_io_executor& executor, std::string base_url, std::string api_key,
      bool accept_invalid_certs);

  virtual ~TarnwickClient() = default;

  virtual const std::string& base_url() const = 0;

  // Sends the request and waits for the whole answer. A stop requested on
  // `stop` aborts the transfer; the result is then an HttpFailure with
  // `cancelled` set. Never throws.
  virtual asio::awaitable<HttpResult> Send(HttpRequest request, std::stop_token stop = {}) = 0;
};

struct TarnwickClients {
  std::shared_ptr<TarnwickClient> table;
  std::shared_ptr<TarnwickClient> storage;

  static tl::expected<TarnwickClients, ClientError> NewWithOptions(
      const asio::any_io_executor& executor, const config::EndpointConfig& endpoints,
      const std::string& api_key, bool accept_invalid_certs);
};

// application/x-www-form-urlencoded form of one text (space as '+').
std::string FormUrlEncode(std::string_view text);

}  // namespace tarnwick::client
