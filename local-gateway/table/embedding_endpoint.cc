/*
 * Turns texts into vectors by posting them as JSON, batch by batch, to an HTTP embeddings endpoint
 * through libcurl. A call takes one curl handle from a shared pool, sends its batches over it in
 * turn, and checks each answer for count, position and length before normalising the vectors. The
 * handle goes back to the pool only if every batch succeeded; a failure drops the whole call's
 * vectors. The pool is the only state that changes between calls, and a mutex guards it, so calls
 * may run side by side. The factory checks the URL and settings and starts libcurl before an
 * embedder exists.
 */
#include "embedding_endpoint.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

#include "table_json.h"

namespace tarnwick::local_gateway {
namespace {

// An answer larger than this is refused rather than held: 64 vectors of
// 4,096 numbers written out in full take a few megabytes.
constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;
// Nesting an embeddings list needs; deeper input is not one.
constexpr int kMaxDepth = 16;
// The endpoint's own words kept in a message.
constexpr std::size_t kMaxQuotedBytes = 200;
// Idle connections kept for later calls.
constexpr std::size_t kPooledHandles = 8;

// Cleaning up an easy handle also closes the connections it holds, so dropping a CurlHandle is how
// a doubtful connection is got rid of.
struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The size test comes first because the subtraction would wrap around for a `text` shorter than
// `end`.
bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// At most kMaxQuotedBytes of `text`, cut before a UTF-8 continuation byte.
std::string Quote(std::string text) {
  if (text.size() <= kMaxQuotedBytes) return text;
  // If byte 200 is the second byte of a two-byte character, the cut moves back to 199 and the
  // whole character goes. The dots are added after the cut, so a result can reach 203 bytes.
  std::size_t cut = kMaxQuotedBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "...";
}

// What an error answer says about itself: the message of the usual error
// shapes, or else the start of the body.
std::string EndpointMessage(const std::string& body) {
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object, and
  // falls through to the plain text below.
  const Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    // The first key present decides, whatever its shape: {"error":{"message":"x"}} gives x, while
    // {"error":{"code":5}} has no message and is quoted as {"code":5}.
    for (const char* key : {"error", "detail", "message"}) {
      const auto it = parsed.find(key);
      if (it == parsed.end()) continue;
      if (it->is_string()) return Quote(it->get<std::string>());
      if (it->is_object()) {
        if (const auto m = it->find("message"); m != it->end() && m->is_string()) {
          return Quote(m->get<std::string>());
        }
      }
      return Quote(it->dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  std::string text = body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text.empty() ? std::string("(no body)") : Quote(std::move(text));
}

// What Request shares with the two libcurl callbacks. It lives on Request's frame, and `stop` must
// be set before the transfer starts because OnProgress dereferences it unchecked.
struct Transfer {
  std::string body;
  bool too_large = false;
  const StopCheck* stop = nullptr;
};

// Runs for each piece of the body. Returning fewer bytes than were offered makes libcurl abort
// with a write error; the flag tells Request that size was the cause. The test comes before the
// append, so the body never grows past the limit.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->body.size() + bytes > kMaxAnswerBytes) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK. The StopCheck is tested
// before it is called, since calling an empty std::function throws.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(user);
  return *transfer->stop && (*transfer->stop)() ? 1 : 0;
}

// An easy handle must not be used by two threads at once, so each Embed call has one to itself for
// its whole length.
class EndpointEmbedder final : public Embedder {
 public:
  EndpointEmbedder(EmbeddingEndpointConfig config, std::string request_url)
      : config_(std::move(config)), request_url_(std::move(request_url)) {}
  ~EndpointEmbedder() override = default;

  std::string ModelName() const override { return config_.model; }
  // The length shows only in the answers and is not stored here, so this stays 0 for the object's
  // life.
  int Dimensions() const override { return 0; }
  std::string Describe() const override { return "the model '" + config_.model + "'"; }

  // Batches go one after another: 150 texts with a batch size of 64 are sent as 0-63, 64-127 and
  // 128-149. With no texts nothing is sent and the result is empty.
  tl::expected<Vectors, EmbeddingFailure> Embed(const std::vector<std::string>& texts,
                                                const StopCheck& stop) const override {
    CurlHandle handle = TakeHandle();
    if (handle == nullptr)
      return Fail(EmbeddingFailure::Kind::kUnreachable, "cannot start libcurl");
    Vectors vectors;
    vectors.reserve(texts.size());
    // A step of 0 would keep the loop below from ever advancing.
    const auto batch = static_cast<std::size_t>(std::max(1, config_.batch_size));
    for (std::size_t first = 0; first < texts.size(); first += batch) {
      const std::size_t end = std::min(texts.size(), first + batch);
      auto part = Request(handle.get(), texts, first, end, stop);
      if (!part) return tl::unexpected(part.error());
      for (auto& vector : *part) {
        // ReadVectors compares lengths within one answer; this compares them across answers,
        // against the first vector of the call.
        if (!vectors.empty() && vector.size() != vectors.front().size()) {
          return Fail(EmbeddingFailure::Kind::kDimension,
                      "gave vectors of " + std::to_string(vectors.front().size()) + " and " +
                          std::to_string(vector.size()) + " dimensions for one request");
        }
        vectors.push_back(std::move(vector));
      }
    }
    GiveBack(std::move(handle));
    return vectors;
  }

 private:
  // Puts the URL and model before every message. The status is 502 unless the caller passes
  // another, as Request does for a stop (503) and a timeout (504).
  tl::unexpected<EmbeddingFailure> Fail(EmbeddingFailure::Kind kind, const std::string& what,
                                        int status = 502) const {
    return tl::unexpected(EmbeddingFailure{
        kind, status,
        "embedding endpoint " + request_url_ + " (model '" + config_.model + "'): " + what});
  }

  tl::expected<Vectors, EmbeddingFailure> Request(CURL* curl, const std::vector<std::string>& texts,
                                                  std::size_t first, std::size_t end,
                                                  const StopCheck& stop) const {
    Json input = Json::array();
    for (std::size_t i = first; i < end; ++i) input.push_back(texts[i]);
    // Without the replace handler, dump throws on text that is not valid UTF-8; with it, bad bytes
    // are sent as the replacement character.
    const std::string body = Json{{"model", config_.model}, {"input", std::move(input)}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);

    std::unique_ptr<curl_slist, CurlListFree> headers;
    // Appending returns the list's head. The old head is released first, or reset would free the
    // very list that was just extended.
    auto add_header = [&headers](const std::string& line) {
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    };
    add_header("Content-Type: application/json");
    add_header("Accept: application/json");
    // An empty value removes the header: libcurl may otherwise send "Expect: 100-continue" with a
    // larger body and wait for a reply before sending it.
    add_header("Expect:");
    if (!config_.api_key.empty()) add_header("Authorization: Bearer " + config_.api_key);

    Transfer transfer;
    transfer.stop = &stop;
    char error_text[CURL_ERROR_SIZE] = {};
    // A pooled handle still carries the last request's options, some pointing into a frame that is
    // gone. Reset clears them but keeps the open connections.
    curl_easy_reset(curl);
    // libcurl reads a timeout of 0 as no limit, so zero or less becomes 1 ms.
    const long timeout_ms = static_cast<long>(std::max<std::int64_t>(1, config_.timeout.count()));
    bool set = curl_easy_setopt(curl, CURLOPT_URL, request_url_.c_str()) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    // Keeps libcurl from using signals for its timeouts, which does not go with many threads.
    set = set && curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
    // libcurl keeps only this pointer and does not copy, so `body` must outlive the transfer. The
    // size is given separately, so it need not look for a terminating NUL.
    set = set && curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(body.size())) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    // The progress function is not called unless this is switched off, and the StopCheck would
    // then never be asked.
    set = set && curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK;
    set = set && curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
    if (!set) return Fail(EmbeddingFailure::Kind::kUnreachable, "cannot set up the request");

    const CURLcode code = curl_easy_perform(curl);
    // The buffer lives on this frame only.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (code == CURLE_ABORTED_BY_CALLBACK) {
      return Fail(EmbeddingFailure::Kind::kStopped,
                  "stopped: the client has gone or the gateway is shutting down", 503);
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return Fail(EmbeddingFailure::Kind::kTimeout,
                  "no answer within the time limit of " + std::to_string(timeout_ms) + " ms", 504);
    }
    // An oversized answer arrives here as a write error, so it must be told apart before the
    // general test below calls it unreachable.
    if (transfer.too_large) {
      return Fail(EmbeddingFailure::Kind::kMalformed,
                  "the answer is larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
    }
    if (code != CURLE_OK) {
      // The buffer starts zeroed, so it is empty when libcurl wrote no detail; the general text
      // for the code is used then.
      const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
      return Fail(EmbeddingFailure::Kind::kUnreachable, "cannot be reached: " + detail);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed, so a 3xx answer ends here as well.
    if (status < 200 || status > 299) {
      return Fail(EmbeddingFailure::Kind::kHttpStatus, "answered HTTP " + std::to_string(status) +
                                                           ": " + EndpointMessage(transfer.body));
    }
    return ReadVectors(transfer.body, end - first);
  }

  tl::expected<Vectors, EmbeddingFailure> ReadVectors(const std::string& body,
                                                      std::size_t texts) const {
    auto malformed = [this](const std::string& what) {
      return Fail(EmbeddingFailure::Kind::kMalformed,
                  "the answer is not an embeddings list: " + what);
    };
    // The JSON parser takes a NUL byte as the end of its input, so anything after it would go
    // unread.
    if (body.find('\0') != std::string::npos) return malformed("it holds a NUL byte");
    Json answer;
    try {
      answer = Json::parse(
          body, [](int depth, Json::parse_event_t, Json&) { return depth <= kMaxDepth; }, false);
    } catch (const Json::exception& e) {
      return malformed(e.what());
    }
    if (answer.is_discarded()) return malformed("it is not JSON");
    const auto data = answer.is_object() ? answer.find("data") : answer.end();
    if (!answer.is_object() || data == answer.end() || !data->is_array()) {
      return malformed("no \"data\" array");
    }
    if (data->size() != texts) {
      return Fail(EmbeddingFailure::Kind::kCount, "gave " + std::to_string(data->size()) +
                                                      " vectors for " + std::to_string(texts) +
                                                      " texts");
    }
    Vectors vectors(texts);
    // The count already matches and no slot may be filled twice, so after the loop every slot is
    // filled.
    std::vector<bool> filled(texts, false);
    for (std::size_t i = 0; i < data->size(); ++i) {
      const Json& item = (*data)[i];
      const std::string where = "data[" + std::to_string(i) + "]";
      if (!item.is_object()) return malformed(where + " is not an object");
      // "index" places the vector; an answer without it is in input order.
      std::size_t slot = i;
      // For two texts, items with index 1 and then 0 land in slots 1 and 0. If only the first
      // carries index 1, the second defaults to slot 1 and is refused as a duplicate.
      if (const auto index = item.find("index"); index != item.end()) {
        if (!index->is_number_unsigned() || index->get<std::uint64_t>() >= texts) {
          return malformed(where + ".index is not a position among the " + std::to_string(texts) +
                           " texts");
        }
        slot = static_cast<std::size_t>(index->get<std::uint64_t>());
      }
      if (filled[slot]) return malformed("two vectors for the text at " + std::to_string(slot));
      filled[slot] = true;
      const auto embedding = item.find("embedding");
      // Refusing empty arrays lets an empty vector mean "not filled yet" in the length test below.
      if (embedding == item.end() || !embedding->is_array() || embedding->empty()) {
        return malformed(where + ".embedding is not a non-empty array of numbers");
      }
      std::vector<float>& vector = vectors[slot];
      vector.reserve(embedding->size());
      for (const Json& number : *embedding) {
        if (!number.is_number())
          return malformed(where + ".embedding holds a value that is not a number");
        const double value = number.get<double>();
        // The bound lies under the largest float, about 3.4e38, so the narrowing cast cannot
        // overflow to infinity.
        if (!std::isfinite(value) || std::fabs(value) > 3.0e38) {
          return malformed(where + ".embedding holds a number out of range");
        }
        vector.push_back(static_cast<float>(value));
      }
      // Stops early on a mismatch, but only once slot 0 has been filled.
      if (vector.size() != vectors[0].size() && !vectors[0].empty()) {
        return Fail(EmbeddingFailure::Kind::kDimension,
                    "gave vectors of " + std::to_string(vectors[0].size()) + " and " +
                        std::to_string(vector.size()) + " dimensions for one request");
      }
    }
    // Filled out of order, so compare every length once all are in.
    for (const auto& vector : vectors) {
      if (vector.size() != vectors.front().size()) {
        return Fail(EmbeddingFailure::Kind::kDimension,
                    "gave vectors of " + std::to_string(vectors.front().size()) + " and " +
                        std::to_string(vector.size()) + " dimensions for one request");
      }
    }
    // Endpoints need not send unit vectors, while the dense search relies on them.
    for (auto& vector : vectors) NormaliseVector(&vector);
    return vectors;
  }

  // Takes the handle returned last. A new one is made outside the lock, and is null if libcurl
  // cannot make it, which Embed checks.
  CurlHandle TakeHandle() const {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        CurlHandle handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return CurlHandle(curl_easy_init());
  }

  // A handle keeps its connections: given back only after a clean call, so
  // that a broken connection is not reused.
  void GiveBack(CurlHandle handle) const {
    std::lock_guard lock(pool_mutex_);
    // When the pool is full, the handle is cleaned up as the parameter goes away: of nine calls
    // ending together, eight handles stay.
    if (idle_.size() < kPooledHandles) idle_.push_back(std::move(handle));
  }

  // Neither this nor the URL changes after construction, so calls read them without the lock.
  const EmbeddingEndpointConfig config_;
  const std::string request_url_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<CurlHandle> idle_;  // guarded by pool_mutex_
};

}  // namespace

// Completes a base URL to the full request URL: a path ending in "/v1/" loses its slash and gains
// "/embeddings", and a bare host gains "/v1/embeddings". A complete URL comes back unchanged, so
// applying this twice does no harm.
tl::expected<std::string, std::string> EmbeddingsRequestUrl(const std::string& url) {
  std::string base = url;
  const auto scheme_end = base.find("://");
  // A missing separator gives an empty scheme, refused just below, so `scheme_end` is a real
  // position from there on. The comparison is case-sensitive.
  const std::string scheme = scheme_end == std::string::npos ? "" : base.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") {
    return tl::unexpected("the embedding URL must start with http:// or https://, got '" + url +
                          "'");
  }
  // The path is appended at the end, where it would become part of a query or fragment.
  if (base.find_first_of("?#") != std::string::npos) {
    return tl::unexpected("the embedding URL must not carry a query or a fragment, got '" + url +
                          "'");
  }
  const std::string rest = base.substr(scheme_end + 3);
  if (rest.empty() || rest.front() == '/') {
    return tl::unexpected("the embedding URL names no host, got '" + url + "'");
  }
  // The URL is shown in errors; a key belongs in the environment.
  if (rest.substr(0, rest.find('/')).find('@') != std::string::npos) {
    // Unlike the other messages, this one leaves the URL out, since it would show the password.
    return tl::unexpected(std::string(
        "the embedding URL must not carry a user or password; give the key in the environment"));
  }
  while (EndsWith(base, "/")) base.pop_back();
  if (EndsWith(base, "/embeddings")) return base;
  if (EndsWith(base, "/v1")) return base + "/embeddings";
  return base + "/v1/embeddings";
}

tl::expected<std::shared_ptr<const Embedder>, std::string> MakeEndpointEmbedder(
    const EmbeddingEndpointConfig& config) {
  auto request_url = EmbeddingsRequestUrl(config.url);
  if (!request_url) return tl::unexpected(request_url.error());
  if (config.model.empty()) return tl::unexpected(std::string("the embedding model must be named"));
  if (config.batch_size < 1)
    return tl::unexpected(std::string("the batch size must be at least 1"));
  // Must succeed before any easy handle is made. It may be called again for further embedders, as
  // libcurl counts the calls.
  if (const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return tl::unexpected(std::string("cannot start libcurl: ") + curl_easy_strerror(code));
  }
  // The endpoint is not contacted here; a wrong host or model shows only at the first Embed.
  return std::make_shared<const EndpointEmbedder>(config, std::move(*request_url));
}

}  // namespace tarnwick::local_gateway
