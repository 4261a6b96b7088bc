/*
 * Drives the gateway client over real sockets against in-process peers and compares what the peer
 * saw with what the caller got back. Most tests go through `SendNow`, which runs one coroutine to
 * its end on the calling thread using the context from `SharedIo`, so no second thread of the test
 * is involved. Tests about stalls, cancels, concurrency and destruction make their own context,
 * run it on separate threads and wait on futures, then stop the context and join before the locals
 * go. In those tests the context is declared before the client, so the client is destroyed first.
 * File uploads hand a descriptor from `TempFile` to the client, and `IsOpenOn` checks afterwards
 * that it was closed.
 */
#include "client/api.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/endpoints.h"
#include "fake_gateway.h"
#include "raw_peer.h"
#include "refusing_port.h"
#include "scoped_temp_dir.h"

namespace tarnwick::client {
namespace {

using ::tarnwick::testing::FakeGateway;
using ::tarnwick::testing::RawPeer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kKey[] = "test-key-123";

// The context of the clients that SendNow drives; it outlives them all.
asio::io_context& SharedIo() {
  // Built on first use and kept until the process exits, so a client held by a test's local
  // variable is always gone before its context.
  static asio::io_context io;
  return io;
}

// The context must outlive the returned client. Bad URLs and bad keys are still expected to give a
// client here, because those errors only come out of the first `Send`; this is what lets the
// failure tests build one and then look at the request's error.
std::shared_ptr<TarnwickClient> MakeClient(asio::io_context& io, const std::string& base_url,
                                           std::string key = kKey,
                                           bool accept_invalid_certs = false) {
  auto client = TarnwickClient::NewWithOptions(io.get_executor(), base_url, std::move(key),
                                               accept_invalid_certs);
  // A non-fatal check, since a fatal one cannot be used in a function that returns a value. The
  // test is marked as failed and the caller receives null.
  EXPECT_TRUE(client.has_value());
  return client ? *client : nullptr;
}

// Use this overload with `SendNow`, which runs no other context: a transfer of a client built on a
// different one would make no progress there and the wait would not end.
std::shared_ptr<TarnwickClient> MakeClient(const std::string& base_url, std::string key = kKey,
                                           bool accept_invalid_certs = false) {
  return MakeClient(SharedIo(), base_url, std::move(key), accept_invalid_certs);
}

// Runs one Send of a client made on SharedIo to completion on this thread.
HttpResult SendNow(TarnwickClient& client, HttpRequest request, std::stop_token stop = {}) {
  asio::io_context& io = SharedIo();
  // A context that ran out of work during an earlier call is left in the stopped state, where
  // `run_one` returns at once without running anything. Restarting it first lets one context serve
  // many calls in a row.
  io.restart();
  // The request is moved into the coroutine, while the client is only referred to, so it has to
  // stay alive until the future is ready. The loop below runs one handler at a time and checks the
  // future in between, so it ends with the result even if the context still has other work queued.
  auto result = asio::co_spawn(io, client.Send(std::move(request), stop), asio::use_future);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return result.get();
}

HttpRequest Get(std::string path) {
  HttpRequest request;
  request.path = std::move(path);
  return request;
}

// A file under a fresh temp directory, removed with the fixture.
class TempFile {
 public:
  // `dir_` is declared before `path_` and is therefore built first, which this initializer relies
  // on. The temporary stream is closed at the end of the statement, so the content is on disk
  // before a test opens or stats the file.
  explicit TempFile(const std::string& content) : path_(dir_.path() / "report data.csv") {
    std::ofstream(path_, std::ios::binary) << content;
  }
  const std::filesystem::path& path() const { return path_; }
  // Gives a new descriptor on each call, or -1 on failure. The object keeps no record of it: the
  // caller owns it until it goes into a `FilePart`, from where the client closes it.
  int Open() const { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }

 private:
  testing::ScopedTempDir dir_{"tarnwick-client-test"};
  std::filesystem::path path_;
};

// Whether `fd` still refers to `file`. Another thread of the client (a resolver,
// a new socket) may be given the same number once it is closed, so an open
// number alone does not mean the descriptor was kept.
bool IsOpenOn(int fd, const TempFile& file) {
  // Device and inode together identify a file, so a reused number that now refers to a socket or
  // another file compares as different. A closed number makes `fstat` fail, which also gives
  // false. The file must still exist on disk, or the answer is false whatever the descriptor's
  // state.
  struct stat open_file {};
  struct stat on_disk {};
  return ::fstat(fd, &open_file) == 0 && ::stat(file.path().c_str(), &on_disk) == 0 &&
         open_file.st_dev == on_disk.st_dev && open_file.st_ino == on_disk.st_ino;
}

// Only slashes at the end of the configured base are dropped, and the path is then appended
// unchanged. For example "/api//" leaves "/api", and the gateway sees "/api/v2/data/schema" with
// no doubled slash.
TEST(ClientUrlTest, JoinsBaseAndPathAfterStrippingTrailingSlashes) {
  FakeGateway gateway;
  struct Case {
    std::string base_suffix;  // as configured
    std::string base_path;    // what remains of it
  };
  const std::vector<Case> cases = {
      {"", ""}, {"/", ""}, {"///", ""}, {"/api", "/api"}, {"/api//", "/api"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_suffix);
    // Forgets the previous case's request, so that `last_request` below can only be the one sent
    // in this round.
    gateway.ClearRequests();
    auto client = MakeClient(gateway.base_url() + c.base_suffix);
    EXPECT_EQ(client->base_url(), gateway.base_url() + c.base_path);
    auto result = SendNow(*client, Get("/v2/data/schema"));
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 404);  // no route: the answer comes back whatever its status
    EXPECT_EQ(gateway.last_request().path, c.base_path + "/v2/data/schema");
  }
}

TEST(ClientRequestTest, GetCarriesKeyAndJsonContentTypeAndNothingElse) {
  FakeGateway gateway;
  gateway.Reply("GET", "/v2/data/indexed-row-count", 200, R"({"count":7})");
  auto client = MakeClient(gateway.base_url());
  auto result = SendNow(*client, Get("/v2/data/indexed-row-count"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"count":7})");
  EXPECT_EQ(result->content_type, "application/json");

  auto seen = gateway.last_request();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.header("api-key"), kKey);
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.body_size, 0u);
  // libcurl adds an Accept header by itself and can add an Expect header to larger bodies, so
  // their absence shows that the client suppresses such defaults. A GET without a body must not
  // announce a length either.
  for (const char* absent : {"user-agent", "accept", "cookie", "expect", "content-length"}) {
    EXPECT_FALSE(seen.has_header(absent)) << absent << ": " << seen.header(absent);
  }
}

// Pairs each method with and without a body. A missing body must arrive as an empty one, and the
// method must stay what was asked for instead of changing with the presence of a body.
TEST(ClientRequestTest, JsonBodiesOnPostAndDelete) {
  FakeGateway gateway;
  gateway.Reply("POST", "/v2/data/search", 200, "{}");
  gateway.Reply("DELETE", "/v1/storage/objects", 200, "{}");
  auto client = MakeClient(gateway.base_url());
  struct Case {
    std::string method, path;
    std::optional<std::string> body;
  };
  const std::vector<Case> cases = {
      {"POST", "/v2/data/search", R"({"query":"한국어 질문","top_k":5})"},
      {"POST", "/v2/data/search", std::nullopt},
      {"DELETE", "/v1/storage/objects", R"({"object_keys":["a","b"]})"},
      {"DELETE", "/v1/storage/objects", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("<none>"));
    HttpRequest request;
    request.method = c.method;
    request.path = c.path;
    request.json_body = c.body;
    // The request is passed as a copy, and the client and its pool are shared by the four cases,
    // so options left over from one request, such as a body or a method, would show up in the next
    // one.
    auto result = SendNow(*client, request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 200);
    auto seen = gateway.last_request();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body.value_or(""));
    // One content type only, also on bodyless requests.
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.header("api-key"), kKey);
    EXPECT_FALSE(seen.has_header("expect"));
  }
}

// Covers the form rules one pair at a time: a space becomes "+", a literal "+" becomes "%2B", and
// "/" becomes "%2F". Non-ASCII text is escaped per UTF-8 byte, so "ä" gives "%C3%A4". Of the
// characters in the "safe" value only "~" is escaped, and an empty value keeps its "=".
TEST(ClientRequestTest, QueryIsFormEncodedInOrder) {
  FakeGateway gateway;
  auto client = MakeClient(gateway.base_url());
  HttpRequest request = Get("/v1/storage/objects");
  request.query = {{"prefix", "pdf/2024 report"},
                   {"pattern", "a&b=c?d#e+f%"},
                   {"object_key", "문서/ä.pdf"},
                   {"safe", "AZaz09*-._~"},
                   {"empty", ""}};
  ASSERT_TRUE(SendNow(*client, request).has_value());
  auto seen = gateway.last_request();
  EXPECT_EQ(seen.raw_query,
            "prefix=pdf%2F2024+report&pattern=a%26b%3Dc%3Fd%23e%2Bf%25"
            "&object_key=%EB%AC%B8%EC%84%9C%2F%C3%A4.pdf&safe=AZaz09*-._%7E&empty=");
  // Decoding on the gateway's side must give back the same pairs in the same order, which checks
  // the escaping independently of the literal above.
  EXPECT_EQ(seen.query, request.query);
}

// A status outside 2xx is still a value in the result, with its body and content type kept, so
// callers must look at `status` and not only at `has_value`. The error side is for requests that
// got no complete answer.
TEST(ClientRequestTest, ErrorStatusesAreAnswersNotFailures) {
  FakeGateway gateway;
  gateway.Reply("POST", "/v2/data/scan", 500, "<html><body>boom</body></html>", "text/html");
  auto client = MakeClient(gateway.base_url());
  HttpRequest request;
  request.method = "POST";
  request.path = "/v2/data/scan";
  request.json_body = "{}";
  auto result = SendNow(*client, request);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 500);
  EXPECT_EQ(result->content_type, "text/html");
  EXPECT_EQ(result->body, "<html><body>boom</body></html>");
}

TEST(ClientFailureTest, TransportFailuresCarryTheLibraryText) {
  testing::RefusingPort refusing;
  // Kept as a string because the capitals case is derived from it: dropping the first four
  // characters, "http", and putting "HTTP" in front changes only the case of the scheme. That case
  // must get as far as connecting, so its error is the connection error and not the missing scheme
  // text.
  const std::string closed_url = refusing.url();
  struct Case {
    std::string name, base_url, expected_text;
  };
  const std::string missing_scheme(kMissingScheme);
  const std::vector<Case> cases = {
      {"connection refused", closed_url, "Couldn't connect to server"},
      {"scheme in capitals", "HTTP" + closed_url.substr(4), "Couldn't connect to server"},
      {"empty base url", "", missing_scheme},
      {"unsupported scheme", "file:///etc", missing_scheme},
      // curl would guess http:// here and send the key in the clear.
      {"no scheme", "gateway.example.com/table", missing_scheme},
      {"scheme-relative", "//gateway.example.com", missing_scheme},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MakeClient(c.base_url);
    auto result = SendNow(*client, Get("/v1/storage/object"));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, HasSubstr(c.expected_text));
    EXPECT_FALSE(result.error().cancelled);
    // No status line arrived in any of these cases, so the status stays empty. Callers can use
    // this to tell a request that got no answer from a body that broke off.
    EXPECT_FALSE(result.error().status.has_value());
  }
}

TEST(ClientFailureTest, UrlTooLongForTheLibraryIsNamedWithItsLength) {
  FakeGateway gateway;
  auto client = MakeClient(gateway.base_url());
  HttpRequest request = Get("/v2/data/scan");
  request.query.emplace_back("q", std::string(9'000'000, 'a'));
  // The 3 stands for "?q=", the separator, name and equals sign that go in front of the nine
  // million value bytes. The letter "a" needs no escaping, so the encoded value has the same
  // length as the plain one.
  const std::size_t length = gateway.base_url().size() + request.path.size() + 3 + 9'000'000;
  auto result = SendNow(*client, request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the request URL is " + std::to_string(length) +
                                        " bytes long, more than the HTTP library accepts");
  // The length error comes before anything is sent, so the gateway must have counted no request.
  EXPECT_EQ(gateway.request_count(), 0u);
}

// Control characters in the key are refused because a line break would end the header and start
// another one. The error has to mention the header but must not repeat the key, which is what the
// check for "abc" is about.
TEST(ClientFailureTest, KeyThatWouldInjectHeadersIsNeverSent) {
  FakeGateway gateway;
  for (std::string key : {std::string("abc\r\nX-Injected: 1"), std::string("abc\ndef"),
                          std::string("abc\0def", 7), std::string("tab\x7f")}) {
    auto client = MakeClient(gateway.base_url(), key);
    auto result = SendNow(*client, Get("/v2/data/schema"));
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, HasSubstr("header"));
    EXPECT_THAT(result.error().message, ::testing::Not(HasSubstr("abc")));
  }
  EXPECT_EQ(gateway.request_count(), 0u);

  // A tab and non-ASCII bytes are legal in a header value.
  for (std::string key : {std::string("a\tb"), std::string("키")}) {
    SCOPED_TRACE(key);
    auto client = MakeClient(gateway.base_url(), key);
    ASSERT_TRUE(SendNow(*client, Get("/v2/data/schema")).has_value());
    auto seen = gateway.last_request();
    ASSERT_TRUE(seen.has_header("api-key"));
    // Compares the whole value, so a key that was cut short, trimmed or re-encoded on the way
    // would fail here.
    EXPECT_EQ(seen.header("api-key"), key);
  }
}

TEST(ClientFailureTest, PerRequestTimeLimit) {
  FakeGateway gateway;
  gateway.Handle("POST", "/v2/data/embedding",
                 [&](const httplib::Request&, httplib::Response& res) {
                   // Answers after at most 100 times 50 ms, about 5 seconds, which is far beyond
                   // the 200 ms limit of the request. Checking `stopping` in each round lets the
                   // gateway shut down without sitting out the rest.
                   for (int i = 0; i < 100 && !gateway.stopping(); ++i) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                   }
                   res.set_content("{}", "application/json");
                 });
  auto client = MakeClient(gateway.base_url());
  HttpRequest request;
  request.method = "POST";
  request.path = "/v2/data/embedding";
  request.json_body = "{}";
  request.timeout = std::chrono::milliseconds(200);
  auto result = SendNow(*client, request);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message, StartsWith("Timeout was reached"));
  // A time limit and a stop request both end a transfer early; only the stop may set `cancelled`,
  // so callers can tell the two apart.
  EXPECT_FALSE(result.error().cancelled);
}

// The same gateway with its self-signed certificate is called twice, so the switch is the only
// difference between the refused and the accepted request. Two clients are needed because the
// switch is set at construction and not per request.
TEST(ClientTlsTest, VerificationSwitch) {
  FakeGateway gateway(FakeGateway::Scheme::kHttps);
  gateway.Reply("GET", "/v2/data/schema", 200, R"({"success":true})");

  auto verifying = MakeClient(gateway.base_url(), kKey, /*accept_invalid_certs=*/false);
  auto refused = SendNow(*verifying, Get("/v2/data/schema"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("SSL certificate problem"));
  EXPECT_THAT(refused.error().message, HasSubstr("self-signed certificate"));

  auto trusting = MakeClient(gateway.base_url(), kKey, /*accept_invalid_certs=*/true);
  auto accepted = SendNow(*trusting, Get("/v2/data/schema"));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message;
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(gateway.last_request().header("api-key"), kKey);
}

// Ownership of `fd` goes with the returned request, so each result is good for one `Send`. `size`
// is declared as given and not compared with the file here, which lets a test announce more bytes
// than the file holds.
HttpRequest Upload(int fd, std::uint64_t size) {
  HttpRequest request;
  request.method = "POST";
  request.path = "/v1/storage/object";
  Multipart form;
  form.text_fields = {{"path", "data/result.csv"}};
  form.file = FilePart{"file", fd, size, "result.csv", "text/csv"};
  request.multipart = std::move(form);
  return request;
}

TEST(ClientMultipartTest, FieldsInOrderFileStreamedWithDeclaredLength) {
  FakeGateway gateway;
  gateway.Reply("POST", "/v1/storage/object", 200, R"({"success":true})");
  std::string content(300'000, '\0');
  // 7 and 256 share no factor, so each run of 256 bytes contains every byte value once, zero bytes
  // and line breaks included; at index 37, for example, 259 wraps to 3. Treating the file as text
  // or as a zero-terminated string would therefore damage it visibly.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  TempFile file(content);
  int fd = file.Open();
  ASSERT_GE(fd, 0);

  auto client = MakeClient(gateway.base_url());
  auto result = SendNow(*client, Upload(fd, content.size()));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->status, 200);
  // By the time the result is delivered the descriptor must already be closed. The local `fd` is
  // by now only a number and must not be closed again.
  EXPECT_FALSE(IsOpenOn(fd, file)) << "the client owns the descriptor and closes it";

  auto seen = gateway.last_request();
  EXPECT_EQ(seen.header("api-key"), kKey);
  EXPECT_THAT(seen.header("content-type"), StartsWith("multipart/form-data; boundary="));
  EXPECT_FALSE(seen.has_header("expect"));
  // Known part lengths give a Content-Length instead of chunked framing.
  EXPECT_TRUE(seen.has_header("content-length"));
  EXPECT_FALSE(seen.has_header("transfer-encoding"));
  ASSERT_EQ(seen.parts.size(), 2u);
  EXPECT_EQ(seen.parts[0].name, "path");
  EXPECT_EQ(seen.parts[0].content, "data/result.csv");
  EXPECT_EQ(seen.parts[0].filename, "");
  EXPECT_EQ(seen.parts[1].name, "file");
  EXPECT_EQ(seen.parts[1].filename, "result.csv");
  EXPECT_EQ(seen.parts[1].content_type, "text/csv");
  EXPECT_EQ(seen.parts[1].size, content.size());
  // Uses a plain comparison inside `EXPECT_TRUE` so that a mismatch does not print 300,000 binary
  // bytes.
  EXPECT_TRUE(seen.parts[1].content == content);
}

// The file holds ten bytes but 1000 are announced. Content-Length has already been derived from
// the announced size, so the body cannot be completed and the transfer has to fail instead of
// ending quietly with a short file.
TEST(ClientMultipartTest, FileShorterThanDeclaredFailsAndClosesTheDescriptor) {
  FakeGateway gateway;
  gateway.Reply("POST", "/v1/storage/object", 200, R"({"success":true})");
  TempFile file("only ten b");
  int fd = file.Open();
  ASSERT_GE(fd, 0);
  auto client = MakeClient(gateway.base_url());
  auto result = SendNow(*client, Upload(fd, 1000));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message, HasSubstr("declared size"));
  EXPECT_FALSE(IsOpenOn(fd, file));
}

// The line feed in the key makes the client refuse the request before it connects, so no gateway
// is needed. Ownership passed with the call all the same, so this early way out has to close the
// descriptor too.
TEST(ClientMultipartTest, DescriptorClosedWhenTheRequestIsRefusedBeforeSending) {
  TempFile file("x");
  int fd = file.Open();
  ASSERT_GE(fd, 0);
  auto client = MakeClient("http://127.0.0.1:1", "bad\nkey");
  ASSERT_FALSE(SendNow(*client, Upload(fd, 1)).has_value());
  EXPECT_FALSE(IsOpenOn(fd, file));
}

// A kept-alive connection that the gateway closes after reading a request in
// full: curl would send the request again on a new connection (a write twice)
// or, for a streamed upload, fail to rewind it.
TEST(ClientSendOnceTest, ConnectionClosedBeforeTheAnswerIsNotRetried) {
  TempFile file(std::string(200'000, 'u'));
  struct Case {
    std::string name;
    // A factory instead of a ready request, because the upload case needs a newly opened
    // descriptor at the moment it is sent.
    std::function<HttpRequest()> make;
  };
  const std::vector<Case> cases = {
      {"POST with a JSON body",
       [] {
         HttpRequest r;
         r.method = "POST";
         r.path = "/v2/data/embedding";
         r.json_body = R"({"data":[1]})";
         return r;
       }},
      {"DELETE with a JSON body",
       [] {
         HttpRequest r;
         r.method = "DELETE";
         r.path = "/v1/storage/objects";
         r.json_body = R"({"object_keys":["a"]})";
         return r;
       }},
      {"multipart upload", [&] { return Upload(file.Open(), 200'000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is used up in order: the first request is answered and the second is read and
    // then met with a close. A new peer per case starts the script again.
    RawPeer peer({RawPeer::Answer(R"({"success":true})"), RawPeer::Close()});
    auto client = MakeClient(peer.base_url());
    // Puts a live connection into the pool first. curl resends only when a reused connection dies
    // before an answer, so without this request the case under test would not occur.
    auto warm = SendNow(*client, Get("/v2/data/schema"));
    ASSERT_TRUE(warm.has_value()) << warm.error().message;

    auto result = SendNow(*client, c.make());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, kClosedBeforeAnswer);
    EXPECT_FALSE(result.error().status.has_value());
    // curl may open a fresh connection before it asks whether to send again;
    // no second request arrives on it.
    EXPECT_EQ(peer.request_lines().size(), 2u);
  }
}

// A kept connection that the gateway closes while idle is replaced by a new
// one (which the kernel usually gives the same descriptor number): the next
// requests go out on it and are answered, none waits for its time limit.
TEST(ClientConnectionTest, ConnectionClosedWhileIdleIsReplaced) {
  // The first answer gets a different action from the other two, so that the peer closes the
  // connection after sending it. The client learns of this only while the connection lies idle in
  // its pool.
  RawPeer::Step answer_then_close = RawPeer::Answer(R"({"n":1})");
  answer_then_close.action = RawPeer::Step::Action::kSend;
  RawPeer peer({answer_then_close, RawPeer::Answer(R"({"n":2})"), RawPeer::Answer(R"({"n":3})")});
  auto client = MakeClient(peer.base_url());
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    HttpRequest request = Get("/v2/data/schema");
    // Much shorter than the two-minute default, so a request stuck on the dead connection fails
    // the test within ten seconds.
    request.timeout = std::chrono::seconds(10);
    auto result = SendNow(*client, request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->body, R"({"n":)" + std::to_string(n) + "}");
    // Time for the first connection's close to arrive before it is reused.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Request 1 used the first connection, and requests 2 and 3 share the second. A count of 3 would
  // mean that the healthy connection was not kept either.
  EXPECT_EQ(peer.connections(), 2u);
}

TEST(ClientBodyTest, SinkReceivesSuccessBodiesOnly) {
  FakeGateway gateway;
  std::string big(3 << 20, 'x');
  // Puts a marker at the start of each 4096-byte block so that lost or swapped blocks are noticed.
  // 4096 modulo 26 is 14, so the markers run "a", "o", "c", "q" and so on; the offsets are all
  // even, so a marker is never the filler "x".
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  gateway.Reply("GET", "/v1/storage/object", 200, big, "application/octet-stream");
  gateway.Reply("GET", "/missing", 404, R"({"detail":"not found"})");
  auto client = MakeClient(gateway.base_url());

  std::string received;
  std::size_t chunks = 0;
  std::size_t largest = 0;
  HttpRequest request = Get("/v1/storage/object");
  // Writes to the test's locals without a lock, even when it runs on a pool thread. That works
  // because chunks come one at a time and the answer is delivered after the last of them, so the
  // test reads the locals only once the sink is finished.
  request.success_sink = [&](std::string_view chunk) {
    received.append(chunk);
    ++chunks;
    largest = std::max(largest, chunk.size());
    return true;
  };
  request.max_buffered_body = 1024;  // the sink path must not be bounded by it
  for (bool may_block : {false, true}) {
    SCOPED_TRACE(may_block ? "blocking sink" : "transfer-thread sink");
    received.clear();
    chunks = 0;
    largest = 0;
    request.sink_may_block = may_block;
    auto result = SendNow(*client, request);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->body.empty());
    EXPECT_EQ(result->streamed_bytes, big.size());
    EXPECT_TRUE(received == big);
    // 3 MiB must come in pieces. With the blocking sink's limit of 1 MiB per chunk that means at
    // least three calls.
    EXPECT_GT(chunks, 1u);
    // What the client holds for a busy sink stays bounded.
    if (may_block) {
      EXPECT_LE(largest, kSinkChunkBytes);
    }
  }

  received.clear();
  // The same request, sink included, now meets a 404. Its 22-byte body fits the 1024-byte buffer
  // limit and must land in `body`, leaving the sink untouched, so an error text cannot end up in a
  // file being downloaded.
  request.path = "/missing";
  auto missing = SendNow(*client, request);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"detail":"not found"})");
  EXPECT_EQ(missing->streamed_bytes, 0u);
  EXPECT_TRUE(received.empty());
}

// Both failures happen while the body of a 200 answer is being read. The error therefore carries
// that status, unlike a failed connection, and `cancelled` stays false because nobody requested a
// stop.
TEST(ClientBodyTest, SinkAbortAndBufferLimitFailAfterTheStatusArrived) {
  FakeGateway gateway;
  gateway.Reply("GET", "/v1/storage/object", 200, std::string(1 << 20, 'z'),
                "application/octet-stream");
  auto client = MakeClient(gateway.base_url());

  for (bool may_block : {false, true}) {
    SCOPED_TRACE(may_block ? "blocking sink" : "transfer-thread sink");
    HttpRequest aborting = Get("/v1/storage/object");
    aborting.success_sink = [](std::string_view) { return false; };
    aborting.sink_may_block = may_block;
    auto aborted = SendNow(*client, aborting);
    ASSERT_FALSE(aborted.has_value());
    EXPECT_EQ(aborted.error().message, "response body consumer aborted the transfer");
    EXPECT_EQ(aborted.error().status, std::optional<std::uint16_t>(200));
    EXPECT_FALSE(aborted.error().cancelled);
  }

  HttpRequest bounded = Get("/v1/storage/object");
  bounded.max_buffered_body = 1000;
  auto too_big = SendNow(*client, bounded);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message, "response body exceeds the limit of 1000 bytes");
  EXPECT_EQ(too_big.error().status, std::optional<std::uint16_t>(200));

  // The bound is inclusive: a body of 1,048,576 bytes passes with a limit of 1,048,576.
  bounded.max_buffered_body = 1 << 20;  // exactly the body's size is allowed
  auto fits = SendNow(*client, bounded);
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->body.size(), std::size_t{1} << 20);
}

// A sink held inside a write (a stalled disk) must not hold up the loop that
// every other request of the endpoint shares.
TEST(ClientBodyTest, HeldBlockingSinkDoesNotDelayOtherRequests) {
  FakeGateway gateway;
  // Four times the largest chunk, so the body cannot fit into the chunk being written plus the one
  // filling up. The transfer has to pause while the sink is held.
  const std::size_t size = std::size_t{4} << 20;
  gateway.Reply("GET", "/v1/storage/object", 200, std::string(size, 'd'),
                "application/octet-stream");
  gateway.Reply("GET", "/v2/data/schema", 200, "ok");
  asio::io_context io;
  auto client = MakeClient(io, gateway.base_url());

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  std::atomic<std::size_t> received{0};
  HttpRequest download = Get("/v1/storage/object");
  download.sink_may_block = true;
  download.success_sink = [&](std::string_view chunk) {
    // Only the first call waits. The exchange also keeps `entered` from being set a second time,
    // which would throw.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    received += chunk.size();
    return true;
  };

  // Keeps `run` from returning whenever the context is briefly out of work, so that the thread is
  // still there for the second request. The `stop` further down is what ends it.
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto big = asio::co_spawn(io, client->Send(download), asio::use_future);
  // The small request starts only once the sink is known to be held. The context has a single
  // thread, so a sink running on the event loop would block it and the small request could not
  // finish.
  entered.get_future().wait();
  auto small = asio::co_spawn(io, client->Send(Get("/v2/data/schema")), asio::use_future);
  // Generous bound: before the fix this never completed while the sink was held.
  const bool small_done = small.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Read before the release, this shows that the download was still waiting when the small request
  // ended, so the two really overlapped.
  const bool big_pending = big.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  // Comes before the checks so that the sink is let go whatever they find; `big.get` below needs
  // it to return.
  release.set_value();
  EXPECT_TRUE(small_done);
  EXPECT_TRUE(big_pending);
  if (small_done) {
    auto answer = small.get();
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->body, "ok");
  }
  auto result = big.get();
  io.stop();
  runner.join();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->streamed_bytes, size);
  EXPECT_EQ(received.load(), size);
}

TEST(ClientCancelTest, StopMidTransferDropsTheConnection) {
  FakeGateway gateway;
  std::atomic<bool> peer_gone{false};
  gateway.Handle("GET", "/v1/storage/object", [&](const httplib::Request&, httplib::Response& res) {
    // A body without a declared length: five bytes about every 20 ms until a write fails or the
    // gateway stops. The transfer cannot complete by itself, so only the stop can end it.
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](std::size_t, httplib::DataSink& sink) {
                                       if (gateway.stopping()) return false;
                                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                       if (!sink.write("chunk", 5)) {
                                         peer_gone = true;
                                         return false;
                                       }
                                       return true;
                                     });
  });
  asio::io_context io;
  auto client = MakeClient(io, gateway.base_url());
  std::stop_source stop;
  std::atomic<std::uint64_t> streamed{0};
  HttpRequest request = Get("/v1/storage/object");
  request.success_sink = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };

  auto future = asio::co_spawn(io, client->Send(request, stop.get_token()), asio::use_future);
  std::thread runner([&] { io.run(); });
  while (streamed.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above makes sure that body bytes have already reached the sink, so the stop hits a
  // running transfer and not one that is still connecting.
  stop.request_stop();
  HttpResult result = future.get();
  io.stop();
  runner.join();

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().cancelled);
  // The connection is closed, not parked: the server's next write fails.
  for (int i = 0; i < 500 && !peer_gone; ++i) {
    // The server notices the closed connection only when it writes again, so up to 500 rounds of
    // 10 ms, about 5 seconds, are allowed for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(peer_gone);
}

// A stop that came before the call must be honoured before anything goes out, with the same
// `cancelled` outcome as a stop in the middle of a transfer.
TEST(ClientCancelTest, StopRequestedBeforeSendingSendsNothing) {
  FakeGateway gateway;
  auto client = MakeClient(gateway.base_url());
  std::stop_source stop;
  stop.request_stop();
  auto result = SendNow(*client, Get("/v2/data/schema"), stop.get_token());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST(ClientConcurrencyTest, ManySlowRequestsShareTwoThreads) {
  FakeGateway gateway;
  gateway.Handle("GET", "/slow", [](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Echoes the request's own number, so an answer delivered to the wrong coroutine shows up as a
    // wrong body.
    res.set_content(req.get_param_value("n"), "text/plain");
  });
  asio::io_context io;
  auto client = MakeClient(io, gateway.base_url());
  constexpr int kRequests = 50;

  std::vector<std::future<HttpResult>> results;
  for (int i = 0; i < kRequests; ++i) {
    HttpRequest request = Get("/slow");
    request.query = {{"n", std::to_string(i)}};
    // The coroutines are queued before any thread runs the context, so all 50 are waiting when the
    // two threads start and both then work on the same client's transfers.
    results.push_back(asio::co_spawn(io, client->Send(request), asio::use_future));
  }
  std::thread first([&] { io.run(); });
  std::thread second([&] { io.run(); });
  // All futures are awaited before `stop`; stopping earlier would leave suspended requests without
  // an outcome and the later `get` calls without a value.
  for (auto& result : results) result.wait();
  io.stop();
  first.join();
  second.join();

  for (int i = 0; i < kRequests; ++i) {
    HttpResult result = results[i].get();
    ASSERT_TRUE(result.has_value()) << i << ": " << result.error().message;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, std::to_string(i));
  }
  EXPECT_EQ(gateway.request_count(), static_cast<std::size_t>(kRequests));
}

TEST(ClientConcurrencyTest, CancelsRacingCompletionsResolveEachSendOnce) {
  FakeGateway gateway;
  gateway.Reply("GET", "/fast", 200, "ok", "text/plain");
  asio::io_context io;
  auto client = MakeClient(io, gateway.base_url());
  constexpr int kRequests = 40;

  std::vector<std::stop_source> stops(kRequests);
  std::vector<std::future<HttpResult>> results;
  for (int i = 0; i < kRequests; ++i) {
    results.push_back(
        asio::co_spawn(io, client->Send(Get("/fast"), stops[i].get_token()), asio::use_future));
  }
  std::thread runner([&] { io.run(); });
  // Runs while the context's thread is starting and completing the transfers, so stops can land
  // before, during or after a transfer's end. Each request has its own stop source, so one stop
  // cannot decide the outcome of another.
  for (auto& stop : stops) stop.request_stop();
  for (auto& result : results) result.wait();
  io.stop();
  runner.join();
  for (auto& result : results) {
    HttpResult r = result.get();
    // Either outcome is fine; what matters is one well-formed outcome each.
    if (r.has_value()) {
      EXPECT_EQ(r->body, "ok");
    } else {
      // A request that lost the race must report the cancel itself. Another transport error would
      // mean that the stop broke the transfer without being recorded as its cause.
      EXPECT_TRUE(r.error().cancelled) << r.error().message;
    }
  }
}

TEST(ClientLifetimeTest, DestroyingTheClientFailsTransfersInFlight) {
  FakeGateway gateway;
  gateway.Handle("GET", "/hang", [&](const httplib::Request&, httplib::Response& res) {
    while (!gateway.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  });
  asio::io_context io;
  auto client = MakeClient(io, gateway.base_url());
  auto future = asio::co_spawn(io, client->Send(Get("/hang")), asio::use_future);
  std::thread runner([&] { io.run(); });
  // The request has to have reached the gateway first, so that the client is destroyed with a
  // transfer in flight and not with one still queued.
  ASSERT_TRUE(gateway.WaitForRequests(1, std::chrono::seconds(10)));
  // The client goes while no thread runs its context, as at the server's exit.
  io.stop();
  runner.join();
  client.reset();
  // Destroying the client only posts the failure to the context, which is stopped at this point.
  // Restarting and running it again resumes the coroutine, and only then does the future become
  // ready.
  io.restart();
  io.run();
  HttpResult result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "HTTP client was shut down");
  // Shutting down is not a stop requested by the caller, so it must not look like a cancel.
  EXPECT_FALSE(result.error().cancelled);
}

TEST(ClientErrorTest, DisplayText) {
  EXPECT_EQ(ClientError::Http("Couldn't connect to server").Display(),
            "HTTP request failed: Couldn't connect to server");
}

TEST(ClientsTest, BuildsOnlyTheConfiguredEndpoints) {
  FakeGateway gateway;
  // The fields are given in the order table, storage. The slash at the end of the first one checks
  // that both endpoints go through the same base URL clean-up as a single client.
  config::EndpointConfig both{gateway.base_url() + "/table/", gateway.base_url() + "/store"};
  auto clients = TarnwickClients::NewWithOptions(SharedIo().get_executor(), both, kKey, false);
  ASSERT_TRUE(clients.has_value());
  ASSERT_TRUE(clients->table && clients->storage);
  EXPECT_EQ(clients->table->base_url(), gateway.base_url() + "/table");
  EXPECT_EQ(clients->storage->base_url(), gateway.base_url() + "/store");

  config::EndpointConfig storage_only{std::nullopt, gateway.base_url()};
  auto one = TarnwickClients::NewWithOptions(SharedIo().get_executor(), storage_only, kKey, false);
  ASSERT_TRUE(one.has_value());
  // An endpoint without a URL leaves a null pointer and is not an error, so users of the pair have
  // to test the pointer before they send.
  EXPECT_EQ(one->table, nullptr);
  ASSERT_NE(one->storage, nullptr);
  EXPECT_EQ(SendNow(*one->storage, Get("/v1/storage/objects"))->status, 404);
}

}  // namespace
}  // namespace tarnwick::client
