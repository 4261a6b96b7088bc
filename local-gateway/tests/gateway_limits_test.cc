// The local gateway against hostile or careless clients, over real sockets:
// slow and endless heads, bodies that would cost more memory than they are
// worth, pipelined requests, refusals that must close, a key checked before
// any "100 Continue", framing that disagrees with itself, the logging of
// server errors, and the connection limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "json_text.h"
#include "proc_stats.h"
#include "raw_connection.h"
#include "scoped_temp_dir.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kKey[] = "limits-key-1";

std::string Get(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\napi-key: " + kKey + "\r\n" +
         extra_headers + "\r\n";
}

// The number of times `needle` occurs in `text`.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class GatewayLimitsTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& extra_args = {}) {
    gateway_ = std::make_unique<GatewayProcess>(dir_.path() / "data", kKey, extra_args);
  }
  // A request by an ordinary client, which must be answered 200.
  void ExpectServed(const std::string& what) {
    httplib::Client client(gateway_->base_url());
    client.set_connection_timeout(20);
    client.set_read_timeout(20);
    auto r = client.Get("/v2/data/schema", {{"api-key", kKey}});
    ASSERT_TRUE(r) << what << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << what;
  }

  ScopedTempDir dir_{"gateway-limits"};
  std::unique_ptr<GatewayProcess> gateway_;
};

TEST_F(GatewayLimitsTest, SlowHeadsHoldNoOneElseBack) {
  Start();
  // More connections than the old gateway had threads, each sending its head
  // a byte at a time for as long as the test runs.
  constexpr int kSlow = 200;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < kSlow; ++i) slow.push_back(std::make_unique<RawConnection>(gateway_->port()));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::string head = "GET /v2/data/schema HTTP/1.1\r\nX-Slow: " + std::string(100, 's');
    for (std::size_t i = 0; !done && i < head.size(); ++i) {
      for (auto& c : slow) c->TrySend(head.substr(i, 1));
      for (int wait = 0; wait < 10 && !done; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ExpectServed("while slow heads are held");
  done = true;
  trickle.join();
}

TEST_F(GatewayLimitsTest, AHeadThatDoesNotEndInTimeIsCut) {
  Start({"--head-timeout", "1"});
  RawConnection conn(gateway_->port());
  // A byte every 100 ms keeps any inactivity time-out from firing; only a
  // deadline for the whole head ends this.
  const std::string head = "GET /v2/data/schema HTTP/1.1\r\nX-Slow: " + std::string(400, 's');
  bool cut = false;
  for (std::size_t i = 0; i < head.size() && !cut; ++i) {
    if (conn.TrySend(head.substr(i, 1)) < 0) {
      cut = true;
      break;
    }
    pollfd p{conn.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char c;
      cut = ::recv(conn.fd(), &c, 1, 0) <= 0;
    }
  }
  EXPECT_TRUE(cut) << "the whole 40 s head was taken";
  ExpectServed("after the cut");
}

TEST_F(GatewayLimitsTest, AHeadWithoutEndIsRefusedBeforeItCostsMemory) {
  Start();
  RawConnection conn(gateway_->port());
  const std::string block(64 * 1024, 'a');
  std::size_t sent = conn.TrySend("GET /");
  bool ended = false;
  while (sent < (std::size_t{256} << 20)) {
    const ssize_t n = conn.TrySend(block);
    if (n < 0) {
      ended = errno == EPIPE || errno == ECONNRESET;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(ended) << "sent " << sent << " bytes";
  // Socket buffers take a few MiB; the gateway itself holds 64 KiB.
  EXPECT_LT(sent, std::size_t{16} << 20);
  EXPECT_LT(StatusKiB(gateway_->pid(), "VmHWM"), 100 * 1024);
  ExpectServed("after the endless head");
}

TEST_F(GatewayLimitsTest, ABodyOverTheCapIsRefusedUnreadAndTheConnectionClosed) {
  Start();
  RawConnection conn(gateway_->port());
  // Only the head is sent: an answer must come without the body.
  conn.Send("POST /v2/data/search HTTP/1.1\r\nHost: 127.0.0.1\r\napi-key: " + std::string(kKey) +
            "\r\nContent-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n{");
  bool closed = false;
  const std::string answer = conn.ReadAll(&closed);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(answer, HasSubstr("request body is larger than the limit of 67108864 bytes"));
  EXPECT_THAT(answer, HasSubstr("Connection: close"));
  EXPECT_TRUE(closed);
}

TEST_F(GatewayLimitsTest, ABodyOfTooManyValuesIsRefusedNamingTheLimit) {
  Start();
  std::string body = "{\"data\": [";
  for (int i = 0; i < (1 << 20) + 1; ++i) body += i == 0 ? "[]" : ",[]";
  body += "]}";
  httplib::Client client(gateway_->base_url());
  client.set_read_timeout(60);
  auto r = client.Post("/v2/data/embedding", {{"api-key", kKey}}, body, "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
  const auto parsed = ParseJson(r->body);
  ASSERT_TRUE(parsed) << r->body;
  EXPECT_EQ((*parsed)["error"], "request body holds more than the limit of 1048576 JSON values");
}

TEST_F(GatewayLimitsTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  RawConnection conn(gateway_->port());
  const std::string scan_body = R"({"limit": 1})";
  conn.Send(Get("/v2/data/schema") + "POST /v2/data/scan HTTP/1.1\r\nHost: 127.0.0.1\r\napi-key: " +
            kKey + "\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(scan_body.size()) + "\r\n\r\n" + scan_body + Get("/v1/storage/objects") +
            Get("/v2/data/schema", "Connection: close\r\n"));
  bool closed = false;
  const std::string answers = conn.ReadAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(Count(answers, "HTTP/1.1 200 OK"), 4u) << answers;
  const auto schema = answers.find("\"columns\"");
  const auto scan = answers.find("\"results\"");
  const auto objects = answers.find("\"objects\"");
  const auto last_schema = answers.rfind("\"columns\"");
  EXPECT_LT(schema, scan) << answers;
  EXPECT_LT(scan, objects) << answers;
  EXPECT_LT(objects, last_schema) << answers;
}

TEST_F(GatewayLimitsTest, RefusalsAtTheHeadAreFinalOnTheirConnection) {
  Start();
  struct Case {
    std::string what, request, status_line, error;
  };
  const std::string search = "POST /v2/data/search HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::vector<Case> cases = {
      // A wrong key gets its 401, never a "100 Continue" that asks for the body.
      {"wrong key, expecting continue",
       search + "api-key: wrong\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
       "HTTP/1.1 401", "missing or wrong api-key header"},
      {"no key", "GET /v2/data/schema HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 401",
       "missing or wrong api-key header"},
      {"two lengths",
       search + "api-key: " + kKey +
           "\r\nContent-Length: 2\r\nContent-Length: 12\r\n\r\n{}{\"limit\":1}",
       "HTTP/1.1 400", "the request has Content-Length headers that disagree"},
      {"no route", Get("/v9/nothing"), "HTTP/1.1 404", "no route for GET /v9/nothing"},
  };
  for (const auto& c : cases) {
    RawConnection conn(gateway_->port());
    // A valid request right behind must not be answered: the connection ends.
    conn.Send(c.request + Get("/v2/data/schema"));
    bool closed = false;
    const std::string answer = conn.ReadAll(&closed);
    EXPECT_THAT(answer, ::testing::StartsWith(c.status_line)) << c.what << "\n" << answer;
    EXPECT_THAT(answer, HasSubstr(c.error)) << c.what;
    EXPECT_EQ(Count(answer, "HTTP/1.1 "), 1u) << c.what << "\n" << answer;
    EXPECT_TRUE(closed) << c.what;
  }
  // With the right key the client is asked for its body, then answered.
  RawConnection conn(gateway_->port());
  conn.Send(search + "api-key: " + kKey +
            "\r\nExpect: 100-continue\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n");
  char buf[64] = {};
  ASSERT_GT(::recv(conn.fd(), buf, sizeof buf - 1, 0), 0);
  EXPECT_THAT(std::string(buf), ::testing::StartsWith("HTTP/1.1 100 Continue"));
  conn.Send("{}");
  EXPECT_THAT(conn.ReadAll(), HasSubstr("HTTP/1.1 400"));
}

TEST_F(GatewayLimitsTest, ServerErrorsAreLoggedAtWarn) {
  Start();
  // Without its staging directory an upload cannot begin: a 500.
  fs::remove(dir_.path() / "data" / "incoming");
  httplib::Client client(gateway_->base_url());
  httplib::MultipartFormDataItems items = {{"path", "a.txt", "", ""},
                                           {"file", "hello", "a.txt", "text/plain"}};
  auto r = client.Post("/v1/storage/object", {{"api-key", kKey}}, items);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  ASSERT_EQ(r->status, 500) << r->body;
  std::string log;
  for (int i = 0; i < 500 && log.find("-> 500") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = gateway_->Stderr();
  }
  EXPECT_THAT(log, HasSubstr("warning tarnwick_local_gateway: POST /v1/storage/object -> 500"));
  EXPECT_THAT(log, HasSubstr("storage error"));
}

TEST_F(GatewayLimitsTest, ConnectionsOverTheLimitWaitUntilOneCloses) {
  Start({"--max-connections", "4"});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConnection>(gateway_->port()));
  // Each held connection is known to the gateway once it has answered on it.
  for (auto& c : held) {
    c->Send(Get("/v2/data/schema"));
    char buf[16];
    ASSERT_GT(::recv(c->fd(), buf, sizeof buf, 0), 0);
  }
  // The fifth waits in the listen queue, unread.
  RawConnection over(gateway_->port());
  over.Send(Get("/v2/data/schema", "Connection: close\r\n"));
  pollfd p{over.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 0) << "answered beyond the limit";
  held.pop_back();
  EXPECT_THAT(over.ReadAll(), ::testing::StartsWith("HTTP/1.1 200"));
}

}  // namespace
}  // namespace tarnwick::testing
