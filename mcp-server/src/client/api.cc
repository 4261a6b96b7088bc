#include "client/api.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "client/transfer_loop.h"

namespace tarnwick::client {

std::string ClientError::Display() const {
  switch (kind) {
    case Kind::kHttpError:
      return "HTTP request failed: " + cause;
    case Kind::kInvalidHeader:
      return "Invalid header value: " + cause;
    case Kind::kApiError:
      return fmt::format("API error: {} - {}", status, message);
  }
  return cause;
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

// Field values may hold visible ASCII, space, tab and bytes >= 0x80; anything
// else (CR and LF above all) would let the value end the header early.
bool IsValidHeaderValue(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string StripTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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
    asio::post(executor, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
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

  // Configures the easy handle. Fails without sending when the request cannot
  // be expressed (unknown method, a handle or form that cannot be made).
  tl::expected<void, HttpFailure> Prepare(const std::string& url, const std::string& api_key,
                                          bool accept_invalid_certs, HttpRequest& request,
                                          UniqueFd file_fd) {
    easy_ = curl_easy_init();
    if (easy_ == nullptr) return Fail("cannot create a curl handle");
    sink_ = std::move(request.success_sink);
    max_buffered_ = request.max_buffered_body;
    file_fd_ = std::move(file_fd);

    error_buffer_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_.data());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // Only the gateway's own schemes: a misconfigured base URL must not turn
    // into a local file read or another protocol.
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (accept_invalid_certs) {
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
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
      curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_);
    } else {
      AddHeader(kJsonContentType);
      if (request.method == "GET") {
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
      } else if (request.method == "POST") {
        SetBody(request.json_body.value_or(std::string()));
      } else if (request.method == "DELETE") {
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "DELETE");
        if (request.json_body) SetBody(*request.json_body);
      } else {
        return Fail("unsupported HTTP method: " + request.method);
      }
    }
    if (header_failed_) return Fail("cannot build the request headers");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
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
    // Resources go first so that the caller, once resumed, finds the upload
    // file closed and the handle gone.
    Release();
    std::unique_ptr<Completion> completion = std::move(completion_);
    sink_ = nullptr;
    completion->Complete(std::move(result));
  }

 private:
  static tl::expected<void, HttpFailure> Fail(std::string message) {
    return tl::unexpected(HttpFailure{std::move(message), false, std::nullopt});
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
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy_, CURLOPT_COPYPOSTFIELDS, body.c_str());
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
                            nullptr, nullptr, this) != CURLE_OK ||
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
      self->to_sink_ = self->sink_ && status >= 200 && status <= 299;
      self->mode_chosen_ = true;
    }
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
    file_fd_.Reset();
  }

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool header_failed_ = false;
  curl_mime* mime_ = nullptr;
  UniqueFd file_fd_;
  std::uint64_t file_remaining_ = 0;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};

  BodySink sink_;
  std::size_t max_buffered_ = 0;
  bool mode_chosen_ = false;
  bool to_sink_ = false;
  std::string body_;
  std::uint64_t streamed_ = 0;
  std::string abort_reason_;

  std::unique_ptr<Completion> completion_;
};

class CurlClient final : public TarnwickClient {
 public:
  CurlClient(std::string base_url, std::string api_key, bool accept_invalid_certs,
             std::unique_ptr<TransferLoop> loop)
      : base_url_(StripTrailingSlashes(std::move(base_url))),
        api_key_(std::move(api_key)),
        api_key_valid_(IsValidHeaderValue(api_key_)),
        accept_invalid_certs_(accept_invalid_certs),
        loop_(std::move(loop)) {}

  const std::string& base_url() const override { return base_url_; }

  asio::awaitable<HttpResult> Send(HttpRequest request, std::stop_token stop) override {
    // The descriptor is ours from here on, whatever happens next.
    UniqueFd file_fd;
    if (request.multipart && request.multipart->file) {
      file_fd = UniqueFd(std::exchange(request.multipart->file->fd, -1));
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
  bool accept_invalid_certs_;
  std::unique_ptr<TransferLoop> loop_;
};

}  // namespace

tl::expected<std::shared_ptr<TarnwickClient>, ClientError> TarnwickClient::NewWithOptions(
    std::string base_url, std::string api_key, bool accept_invalid_certs) {
  static std::once_flag init_once;
  static CURLcode init_code = CURLE_OK;
  std::call_once(init_once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_code != CURLE_OK) {
    return tl::unexpected(ClientError::Http(curl_easy_strerror(init_code)));
  }
  auto loop = TransferLoop::Create();
  if (!loop) return tl::unexpected(ClientError::Http(std::move(loop.error())));
  return std::make_shared<CurlClient>(std::move(base_url), std::move(api_key), accept_invalid_certs,
                                      std::move(*loop));
}

tl::expected<TarnwickClients, ClientError> TarnwickClients::NewWithOptions(
    const config::EndpointConfig& endpoints, const std::string& api_key,
    bool accept_invalid_certs) {
  TarnwickClients clients;
  if (endpoints.table) {
    auto table = TarnwickClient::NewWithOptions(*endpoints.table, api_key, accept_invalid_certs);
    if (!table) return tl::unexpected(std::move(table.error()));
    clients.table = std::move(*table);
  }
  if (endpoints.storage) {
    auto storage =
        TarnwickClient::NewWithOptions(*endpoints.storage, api_key, accept_invalid_certs);
    if (!storage) return tl::unexpected(std::move(storage.error()));
    clients.storage = std::move(*storage);
  }
  return clients;
}

}  // namespace tarnwick::client
