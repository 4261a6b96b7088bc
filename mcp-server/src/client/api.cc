#include "client/api.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "client/transfer_loop.h"
#include "log/logging.h"
#include "util/blocking.h"
#include "util/unique_fd.h"

namespace tarnwick::client {

std::string ClientError::Display() const { return "HTTP request failed: " + cause; }

bool HasHttpScheme(std::string_view url) {
  auto starts_with = [url](std::string_view prefix) {
    return url.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  return starts_with("http://") || starts_with("https://");
}

std::string FormUrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

namespace {

constexpr char kJsonContentType[] = "Content-Type: application/json";
// How long a batch smaller than kSinkMinBatchBytes may wait for more bytes
// before it goes to an idle blocking sink anyway.
constexpr std::chrono::milliseconds kSinkBatchWait{20};
constexpr std::string_view kTarget = "tarnwick_mcp_server::client";

// The gateway path as logged: its query could carry values worth keeping
// out of logs.
std::string_view WithoutQuery(std::string_view path) {
  return path.substr(0, std::min(path.find('?'), path.find('#')));
}

// A proxy URL as logged: "scheme://user:password@host:port" loses its user
// information.
std::string WithoutCredentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", host_start), url.size());
  const auto at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < host_start) return std::string(url);
  std::string out(url.substr(0, host_start));
  out.append(url.substr(at + 1));
  return out;
}

// The proxy curl takes from the environment for this base URL, if any,
// with the variable it comes from.
std::optional<std::string> ProxyInUse(std::string_view base_url) {
  const bool https = base_url.size() >= 6 && HasHttpScheme(base_url) &&
                     std::tolower(static_cast<unsigned char>(base_url[4])) == 's';
  // curl reads only the lower-case http_proxy (the upper-case one can be set
  // by a CGI environment).
  static constexpr const char* kHttps[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  static constexpr const char* kHttp[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
  auto first_set = [](const auto& names) -> std::optional<std::string> {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') {
        return fmt::format("{} (from {})", WithoutCredentials(value), name);
      }
    }
    return std::nullopt;
  };
  auto proxy = https ? first_set(kHttps) : first_set(kHttp);
  if (!proxy) return std::nullopt;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      *proxy += fmt::format(", except for hosts in {}", name);
      break;
    }
  }
  return proxy;
}

// Field values may hold visible ASCII, space, tab and bytes >= 0x80; anything
// else (CR and LF above all) would let the value end the header early.
bool IsValidHeaderValue(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Hands the outcome to the awaiting coroutine on its own executor. The work
// guard keeps that executor's context running while the transfer is away.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void Complete(HttpResult result) = 0;
};

template <typename Handler>
class PostedCompletion final : public Completion {
 public:
  explicit PostedCompletion(Handler handler)
      : work_(asio::make_work_guard(asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  void Complete(HttpResult result) override {
    auto executor = work_.get_executor();
    // The work guard goes with the handler: released here, after the handoff,
    // it could touch a context that the resumed caller has already destroyed
    // (Complete may run on the blocking pool).
    auto resume = [handler = std::move(handler_), result = std::move(result),
                   work = std::move(work_)]() mutable { std::move(handler)(std::move(result)); };
    // Deferred: on the context's thread (where the loop runs) the caller
    // resumes right after the loop's handler, with no hand-over between
    // threads.
    asio::defer(executor, std::move(resume));
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

// A body sink that may block, fed in order on the blocking pool. Shared by
// the transfer and the work it posts, which can outlive the transfer.
struct BlockingSink : std::enable_shared_from_this<BlockingSink> {
  explicit BlockingSink(BodySink body_sink) : sink(std::move(body_sink)) {}

  // Runs `work` on the blocking pool after everything posted before it.
  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(work));
      if (draining) return;
      draining = true;
    }
    asio::post(util::BlockingPool(), [self = shared_from_this()] { self->Drain(); });
  }

  void Drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mu);
        if (queue.empty()) {
          draining = false;
          return;
        }
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
    }
  }

  // Runs on the strand.
  void Consume(std::string_view chunk) {
    if (failed.load() || chunk.empty()) return;
    std::string reason;
    try {
      if (!sink(chunk)) reason = "response body consumer aborted the transfer";
    } catch (const std::exception& e) {
      reason = std::string("response body consumer failed: ") + e.what();
    }
    if (!reason.empty()) {
      failure = std::move(reason);
      failed.store(true);
    }
  }

  // Runs on the strand after a chunk: the paused transfer is resumed only
  // when it paused for want of room. `busy` is cleared before
  // `transfer_paused` is read, and the transfer's loop sets
  // `transfer_paused` before it reads `busy` (both sequentially consistent),
  // so at least one side sees the other and a pause is never left waiting.
  void ChunkDone(const ResumeHandle& resume) {
    busy.store(false);
    if (transfer_paused.exchange(false)) resume.Request();
  }

  BodySink sink;
  std::mutex mu;  // guards the two fields below
  std::deque<std::function<void()>> queue;
  bool draining = false;
  std::atomic<bool> busy{false};             // a chunk is posted and not yet consumed
  std::atomic<bool> transfer_paused{false};  // the transfer waits for `busy` to clear
  std::atomic<bool> failed{false};           // set after `failure` is written
  std::string failure;
};

class CurlTransfer final : public Transfer {
 public:
  CurlTransfer() = default;
  ~CurlTransfer() override { Release(); }
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  CURL* easy() const override { return easy_; }

  void SetCompletion(std::unique_ptr<Completion> completion) {
    completion_ = std::move(completion);
  }

  void Attach(const ResumeHandle& handle) override { resume_ = handle; }

  // A batch that stopped growing goes to an idle sink once it has waited
  // kSinkBatchWait, so a stalled body still reaches the disk; while bytes
  // wait, the loop brings the transfer back here every kSinkBatchWait.
  void Revisit() override {
    watching_pending_ = false;
    if (!blocking_sink_ || pending_.empty()) return;
    if (!blocking_sink_->busy.load() &&
        std::chrono::steady_clock::now() - pending_since_ >= kSinkBatchWait) {
      PostChunk();
      return;
    }
    WatchPending();
  }

  void Resume() override {
    // The full buffer that made the transfer pause goes next.
    if (blocking_sink_ && !pending_.empty() && !blocking_sink_->busy.load()) PostChunk();
    if (!paused_) return;
    // Cleared first: the unpause may hand over the held data right here, and
    // the write callback may pause again.
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }

  // Configures the easy handle. Fails without sending when the request cannot
  // be expressed (unknown method, an option curl refuses, a handle or form
  // that cannot be made).
  tl::expected<void, HttpFailure> Prepare(const std::string& url, const std::string& api_key,
                                          bool accept_invalid_certs, HttpRequest& request,
                                          util::UniqueFd file_fd) {
    started_ = std::chrono::steady_clock::now();
    method_ = request.method;
    log_path_ = std::string(WithoutQuery(request.path));
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return Fail("cannot create a curl handle");
    if (request.sink_may_block && request.success_sink) {
      blocking_sink_ = std::make_shared<BlockingSink>(std::move(request.success_sink));
    } else {
      sink_ = std::move(request.success_sink);
    }
    max_buffered_ = request.max_buffered_body;
    file_fd_ = std::move(file_fd);

    error_buffer_[0] = '\0';
    Set(CURLOPT_ERRORBUFFER, error_buffer_.data(), "the error buffer");
    Set(CURLOPT_NOSIGNAL, 1L, "no signals");
    if (!setopt_error_ && curl_easy_setopt(easy_, CURLOPT_URL, url.c_str()) != CURLE_OK) {
      // The one option curl refuses for its value alone: a URL above its
      // input limit (8 MB in current versions).
      setopt_error_ = fmt::format(
          "the request URL is {} bytes long, more than the HTTP library accepts", url.size());
    }
    // Only the gateway's own schemes: a misconfigured base URL must not turn
    // into a local file read or another protocol.
    Set(CURLOPT_PROTOCOLS_STR, "http,https", "the allowed protocols");
    Set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()), "the time limit");
    Set(CURLOPT_WRITEFUNCTION, &CurlTransfer::OnWrite, "the body reader");
    Set(CURLOPT_WRITEDATA, this, "the body reader");
    Set(CURLOPT_PREREQFUNCTION, &CurlTransfer::OnPrereq, "the send counter");
    Set(CURLOPT_PREREQDATA, this, "the send counter");
    if (accept_invalid_certs) {
      Set(CURLOPT_SSL_VERIFYPEER, 0L, "certificate verification");
      Set(CURLOPT_SSL_VERIFYHOST, 0L, "certificate verification");
    }

    // An empty value needs curl's "name;" form, "name:" would drop the header.
    std::string key_header = api_key.empty() ? "api-key;" : "api-key: " + api_key;
    AddHeader(key_header.c_str());
    // No default headers of curl's own, and no 100-continue round trip.
    AddHeader("Accept:");
    AddHeader("Expect:");

    if (request.multipart) {
      if (request.method != "POST") return Fail("multipart requests must use POST");
      if (auto built = BuildForm(*request.multipart); !built) return built;
      Set(CURLOPT_MIMEPOST, mime_, "the multipart form");
    } else {
      AddHeader(kJsonContentType);
      if (request.method == "GET") {
        Set(CURLOPT_HTTPGET, 1L, "the method");
      } else if (request.method == "POST") {
        SetBody(request.json_body.value_or(std::string()));
      } else if (request.method == "DELETE") {
        Set(CURLOPT_CUSTOMREQUEST, "DELETE", "the method");
        if (request.json_body) SetBody(*request.json_body);
      } else {
        return Fail("unsupported HTTP method: " + request.method);
      }
    }
    if (header_failed_) return Fail("cannot build the request headers");
    Set(CURLOPT_HTTPHEADER, headers_, "the request headers");
    if (setopt_error_) return Fail(*setopt_error_);
    return {};
  }

  void Finish(std::optional<HttpFailure> forced, CURLcode code) override {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    std::optional<std::uint16_t> seen_status;
    if (status > 0) seen_status = static_cast<std::uint16_t>(status);

    HttpResult result;
    if (forced) {
      if (!forced->status) forced->status = seen_status;
      result = tl::unexpected(std::move(*forced));
    } else if (code != CURLE_OK) {
      result = tl::unexpected(HttpFailure{FailureText(code), false, seen_status});
    } else if (status == 408 && on_kept_connection_) {
      // A kept connection's idle time ran out at the gateway just as the
      // request went out: the 408 was sent before the request was read, so
      // it is no answer to it.
      result = tl::unexpected(HttpFailure{std::string(kClosedBeforeAnswer), false, std::nullopt});
    } else {
      HttpResponse response;
      response.status = static_cast<std::uint16_t>(status);
      char* content_type = nullptr;
      curl_easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &content_type);
      if (content_type != nullptr) response.content_type = content_type;
      response.body = std::move(body_);
      response.streamed_bytes = streamed_;
      result = std::move(response);
    }
    LogOutcome(result);
    // Resources go first so that the caller, once resumed, finds the upload
    // file closed and the handle gone.
    Release();
    std::unique_ptr<Completion> completion = std::move(completion_);
    sink_ = nullptr;
    if (!blocking_sink_) {
      completion->Complete(std::move(result));
      return;
    }
    // Behind the chunks already posted: the caller sees the outcome only
    // once the sink is done with every byte (or has given up).
    std::shared_ptr<BlockingSink> sink = std::move(blocking_sink_);
    // std::function needs a copyable callable.
    auto shared_completion = std::shared_ptr<Completion>(std::move(completion));
    sink->Post([sink = sink.get(), rest = std::move(pending_), result = std::move(result),
                completion = std::move(shared_completion)]() mutable {
      if (result) {
        sink->Consume(rest);
        if (sink->failed.load()) {
          result = tl::unexpected(HttpFailure{sink->failure, false, result->status});
        }
      }
      // Already off the loop's thread.
      completion->Complete(std::move(result));
    });
  }

 private:
  static tl::expected<void, HttpFailure> Fail(std::string message) {
    return tl::unexpected(HttpFailure{std::move(message), false, std::nullopt});
  }

  // Records the first option curl refuses, naming it, instead of letting the
  // request fail later with an unrelated text.
  template <typename T>
  void Set(CURLoption option, T value, std::string_view what) {
    if (setopt_error_) return;
    if (CURLcode code = curl_easy_setopt(easy_, option, value); code != CURLE_OK) {
      setopt_error_ = fmt::format("cannot set {}: {}", what, curl_easy_strerror(code));
    }
  }

  void LogOutcome(const HttpResult& result) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started_)
                        .count();
    if (result) {
      if (!log::Enabled(kTarget, log::Level::kDebug)) return;
      curl_off_t sent = 0;
      curl_off_t received = 0;
      curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent);
      curl_easy_getinfo(easy_, CURLINFO_SIZE_DOWNLOAD_T, &received);
      log::Debug(kTarget, "gateway {} {} -> {} ({} bytes sent, {} bytes received, {} ms)", method_,
                 log_path_, result->status, sent, received, ms);
    } else if (result.error().cancelled) {
      log::Debug(kTarget, "gateway {} {} cancelled after {} ms", method_, log_path_, ms);
    } else {
      log::Warn(kTarget, "gateway {} {} failed after {} ms: {}", method_, log_path_, ms,
                result.error().message);
    }
  }

  // curl calls this before each send of the request, and sends again by
  // itself when a kept connection died before any byte of an answer. A
  // request goes out once, with two exceptions that cannot make the gateway
  // act twice: after an attempt that never left (its kept connection was
  // found ended before a byte was written, and shut down so the write
  // failed), and, once, a GET, which reads only.
  static int OnPrereq(void* user, char* /*conn_primary_ip*/, char* /*conn_local_ip*/,
                      int conn_primary_port, int conn_local_port) {
    auto* self = static_cast<CurlTransfer*>(user);
    const bool first = ++self->send_attempts_ == 1;
    if (!first && !self->last_attempt_unsent_) {
      if (self->method_ != "GET" || self->read_resent_) {
        self->abort_reason_ = std::string(kClosedBeforeAnswer);
        return CURL_PREREQFUNC_ABORT;
      }
      self->read_resent_ = true;
    }
    const auto connection = self->resume_.EndIfStale(conn_local_port, conn_primary_port);
    self->last_attempt_unsent_ = connection == ResumeHandle::Connection::kEnded;
    self->on_kept_connection_ = connection == ResumeHandle::Connection::kKept;
    return CURL_PREREQFUNC_OK;
  }

  // curl rewinds an upload only to send it again; the one rewind allowed is
  // the one before any byte was read.
  static int OnSeekFile(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<CurlTransfer*>(user);
    if (offset == 0 && origin == SEEK_SET && self->file_read_ == 0) return CURL_SEEKFUNC_OK;
    self->abort_reason_ = std::string(kClosedBeforeAnswer);
    return CURL_SEEKFUNC_FAIL;
  }

  void WatchPending() {
    if (watching_pending_) return;
    watching_pending_ = true;
    resume_.RequestRevisit(kSinkBatchWait);
  }

  // Hands the filled buffer to the blocking sink.
  void PostChunk() {
    blocking_sink_->busy.store(true);
    blocking_sink_->Post(
        [sink = blocking_sink_.get(), chunk = std::move(pending_), resume = resume_] {
          sink->Consume(chunk);
          sink->ChunkDone(resume);
        });
    pending_ = std::string();
    pending_since_ = std::chrono::steady_clock::time_point();
  }

  std::size_t ToBlockingSink(const char* data, std::size_t length) {
    BlockingSink& sink = *blocking_sink_;
    if (sink.failed.load()) {
      abort_reason_ = sink.failure;
      return 0;
    }
    if (!pending_.empty() && pending_.size() + length > kSinkChunkBytes) {
      sink.transfer_paused.store(true);
      if (sink.busy.load()) {
        // curl holds this chunk and offers it again after Resume, which
        // the sink requests once it is done.
        paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      sink.transfer_paused.store(false);
      PostChunk();
    }
    if (pending_.empty()) {
      pending_.reserve(kSinkChunkBytes);
      pending_since_ = std::chrono::steady_clock::now();
      WatchPending();
    }
    pending_.append(data, length);
    streamed_ += length;
    // A busy sink lets the bytes gather into the next chunk.
    if (pending_.size() >= kSinkMinBatchBytes && !sink.busy.load()) PostChunk();
    return length;
  }

  void AddHeader(const char* line) {
    if (header_failed_) return;
    // On failure curl leaves the old list untouched and ours to free.
    curl_slist* next = curl_slist_append(headers_, line);
    if (next == nullptr) {
      header_failed_ = true;
      return;
    }
    headers_ = next;
  }

  void SetBody(const std::string& body) {
    Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()), "the body length");
    Set(CURLOPT_COPYPOSTFIELDS, body.c_str(), "the body");
  }

  tl::expected<void, HttpFailure> BuildForm(const Multipart& form) {
    mime_ = curl_mime_init(easy_);
    if (mime_ == nullptr) return Fail("cannot create a multipart form");
    for (const auto& [name, value] : form.text_fields) {
      curl_mimepart* part = curl_mime_addpart(mime_);
      if (part == nullptr || curl_mime_name(part, name.c_str()) != CURLE_OK ||
          curl_mime_data(part, value.data(), value.size()) != CURLE_OK) {
        return Fail("cannot build the multipart form");
      }
    }
    if (form.file) {
      const FilePart& file = *form.file;
      if (file_fd_.get() < 0) return Fail("upload file is not open");
      file_remaining_ = file.size;
      curl_mimepart* part = curl_mime_addpart(mime_);
      if (part == nullptr || curl_mime_name(part, file.field_name.c_str()) != CURLE_OK ||
          curl_mime_data_cb(part, static_cast<curl_off_t>(file.size), &CurlTransfer::OnReadFile,
                            &CurlTransfer::OnSeekFile, nullptr, this) != CURLE_OK ||
          curl_mime_filename(part, file.file_name.c_str()) != CURLE_OK ||
          (!file.content_type.empty() &&
           curl_mime_type(part, file.content_type.c_str()) != CURLE_OK)) {
        return Fail("cannot build the multipart form");
      }
    }
    return {};
  }

  std::string FailureText(CURLcode code) const {
    // Our own callbacks abort with a generic curl code; their reason is better.
    if (!abort_reason_.empty()) return abort_reason_;
    std::string text = curl_easy_strerror(code);
    std::string_view detail(error_buffer_.data());
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
      detail.remove_suffix(1);
    }
    if (!detail.empty() && detail != text) {
      text += ": ";
      text += detail;
    }
    return text;
  }

  static std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    std::size_t length = size * count;
    if (!self->mode_chosen_) {
      // Body bytes only arrive after the final status line, so the status is
      // known here and decides between streaming and buffering.
      long status = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
      self->to_sink_ = (self->sink_ || self->blocking_sink_) && IsSuccessStatus(status);
      self->mode_chosen_ = true;
      if (!self->to_sink_) self->ReserveAnnouncedBody();
    }
    if (self->to_sink_ && self->blocking_sink_) return self->ToBlockingSink(data, length);
    if (self->to_sink_) {
      self->streamed_ += length;
      bool keep_going = false;
      try {
        keep_going = self->sink_(std::string_view(data, length));
      } catch (const std::exception& e) {
        self->abort_reason_ = std::string("response body consumer failed: ") + e.what();
        return 0;
      }
      if (!keep_going) {
        self->abort_reason_ = "response body consumer aborted the transfer";
        return 0;
      }
      return length;
    }
    if (self->body_.size() + length > self->max_buffered_) {
      self->abort_reason_ =
          fmt::format("response body exceeds the limit of {} bytes", self->max_buffered_);
      return 0;
    }
    self->body_.append(data, length);
    return length;
  }

  // A body of announced length is gathered into one allocation of its size:
  // growing by doubling would copy a large body several times and touch up
  // to twice its size in fresh pages. The announcement is only believed up to
  // a bound, so a peer that overstates it cannot make us reserve much more
  // than it sends.
  void ReserveAnnouncedBody() {
    static constexpr curl_off_t kMaxReserved = curl_off_t{64} << 20;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
        announced <= 0 || static_cast<std::uint64_t>(announced) > max_buffered_) {
      return;
    }
    body_.reserve(static_cast<std::size_t>(std::min(announced, kMaxReserved)) + kBodySpareBytes);
  }

  // Streams the upload from the descriptor, never more than the declared
  // length: a file that changed size since it was measured must fail the
  // upload rather than send a body that disagrees with its framing.
  static std::size_t OnReadFile(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<CurlTransfer*>(user);
    std::size_t want = size * count;
    if (self->file_remaining_ < want) want = static_cast<std::size_t>(self->file_remaining_);
    if (want == 0) return 0;
    ssize_t got;
    do {
      got = ::read(self->file_fd_.get(), buffer, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      self->abort_reason_ = std::string("failed to read the upload file: ") + std::strerror(errno);
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      self->abort_reason_ = "upload file ended before its declared size";
      return CURL_READFUNC_ABORT;
    }
    self->file_remaining_ -= static_cast<std::uint64_t>(got);
    self->file_read_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
  }

  void Release() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    // The form is freed after the handle that used it.
    if (mime_ != nullptr) curl_mime_free(mime_);
    mime_ = nullptr;
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    headers_ = nullptr;
    file_fd_.reset();
  }

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool header_failed_ = false;
  curl_mime* mime_ = nullptr;
  util::UniqueFd file_fd_;
  std::uint64_t file_remaining_ = 0;
  std::uint64_t file_read_ = 0;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  std::optional<std::string> setopt_error_;
  int send_attempts_ = 0;
  // The last attempt's connection was shut down before a byte was written.
  bool last_attempt_unsent_ = false;
  bool read_resent_ = false;         // a GET went out a second time
  bool on_kept_connection_ = false;  // the last attempt reused a connection

  std::string method_;
  std::string log_path_;
  std::chrono::steady_clock::time_point started_;

  BodySink sink_;
  std::size_t max_buffered_ = 0;
  bool mode_chosen_ = false;
  bool to_sink_ = false;
  std::string body_;
  std::uint64_t streamed_ = 0;
  std::string abort_reason_;

  // Loop state of a blocking sink: the buffer being filled, and
  // whether curl holds data for us.
  std::shared_ptr<BlockingSink> blocking_sink_;
  std::string pending_;
  std::chrono::steady_clock::time_point pending_since_;  // arrival of pending_'s first byte
  bool paused_ = false;
  bool watching_pending_ = false;  // a revisit is due
  ResumeHandle resume_;

  std::unique_ptr<Completion> completion_;
};

// Sets up the HTTP library (and with it the TLS library) once, on the first
// request rather than at start-up: a server that is never called never pays
// for it (about 2 MiB of memory), and the first request pays well under a
// millisecond. The library's set-up is thread-safe in the versions we build on.
tl::expected<void, HttpFailure> SetUpHttpLibrary() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    return tl::unexpected(
        HttpFailure{std::string("cannot set up the HTTP library: ") + curl_easy_strerror(code),
                    false, std::nullopt});
  }
  return {};
}

class CurlClient final : public TarnwickClient {
 public:
  CurlClient(std::string base_url, std::string api_key, bool accept_invalid_certs,
             std::unique_ptr<TransferLoop> loop)
      : base_url_(config::StripTrailingSlashes(std::move(base_url))),
        api_key_(std::move(api_key)),
        api_key_valid_(IsValidHeaderValue(api_key_)),
        scheme_valid_(HasHttpScheme(base_url_)),
        accept_invalid_certs_(accept_invalid_certs),
        loop_(std::move(loop)) {}

  const std::string& base_url() const override { return base_url_; }

  asio::awaitable<HttpResult> Send(HttpRequest request, std::stop_token stop) override {
    // The descriptor is ours from here on, whatever happens next.
    util::UniqueFd file_fd;
    if (request.multipart && request.multipart->file) {
      file_fd = util::UniqueFd(std::exchange(request.multipart->file->fd, -1));
    }
    if (!scheme_valid_) {
      co_return tl::unexpected(HttpFailure{std::string(kMissingScheme), false, std::nullopt});
    }
    if (!api_key_valid_) {
      // Never echo the key itself: it is a secret.
      co_return tl::unexpected(HttpFailure{
          "invalid HTTP header value for api-key: it contains a line break or control character",
          false, std::nullopt});
    }
    if (stop.stop_requested()) {
      co_return tl::unexpected(HttpFailure{"request cancelled", true, std::nullopt});
    }

    if (auto ready = SetUpHttpLibrary(); !ready) co_return tl::unexpected(std::move(ready.error()));
    auto transfer = std::make_unique<CurlTransfer>();
    auto prepared = transfer->Prepare(BuildUrl(request), api_key_, accept_invalid_certs_, request,
                                      std::move(file_fd));
    if (!prepared) co_return tl::unexpected(std::move(prepared.error()));

    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
        [this, &transfer, &stop](auto handler) {
          transfer->SetCompletion(
              std::make_unique<PostedCompletion<decltype(handler)>>(std::move(handler)));
          loop_->Start(std::move(transfer), stop);
        },
        asio::use_awaitable);
  }

 private:
  std::string BuildUrl(const HttpRequest& request) const {
    std::string url = base_url_ + request.path;
    if (request.query.empty()) return url;
    url.push_back(request.path.find('?') == std::string::npos ? '?' : '&');
    bool first = true;
    for (const auto& [name, value] : request.query) {
      if (!first) url.push_back('&');
      first = false;
      url += FormUrlEncode(name);
      url.push_back('=');
      url += FormUrlEncode(value);
    }
    return url;
  }

  std::string base_url_;
  std::string api_key_;
  bool api_key_valid_;
  bool scheme_valid_;
  bool accept_invalid_certs_;
  std::unique_ptr<TransferLoop> loop_;
};

}  // namespace

tl::expected<std::shared_ptr<TarnwickClient>, ClientError> TarnwickClient::NewWithOptions(
    const asio::any_io_executor& executor, std::string base_url, std::string api_key,
    bool accept_invalid_certs) {
  return std::make_shared<CurlClient>(std::move(base_url), std::move(api_key), accept_invalid_certs,
                                      std::make_unique<TransferLoop>(executor));
}

tl::expected<TarnwickClients, ClientError> TarnwickClients::NewWithOptions(
    const asio::any_io_executor& executor, const config::EndpointConfig& endpoints,
    const std::string& api_key, bool accept_invalid_certs) {
  // Said once here rather than per failed request.
  auto announce = [](std::string_view name, const std::string& url) {
    if (!HasHttpScheme(url)) {
      log::Warn(kTarget,
                "{} endpoint URL has no http:// or https:// scheme: its requests will fail "
                "without being sent",
                name);
    } else if (auto proxy = ProxyInUse(url)) {
      log::Debug(kTarget, "{} endpoint requests go through the proxy {}", name, *proxy);
    }
  };
  TarnwickClients clients;
  if (endpoints.table) {
    announce("TABLE", *endpoints.table);
    auto table =
        TarnwickClient::NewWithOptions(executor, *endpoints.table, api_key, accept_invalid_certs);
    if (!table) return tl::unexpected(std::move(table.error()));
    clients.table = std::move(*table);
  }
  if (endpoints.storage) {
    announce("STORAGE", *endpoints.storage);
    auto storage =
        TarnwickClient::NewWithOptions(executor, *endpoints.storage, api_key, accept_invalid_certs);
    if (!storage) return tl::unexpected(std::move(storage.error()));
    clients.storage = std::move(*storage);
  }
  return clients;
}

}  // namespace tarnwick::client
