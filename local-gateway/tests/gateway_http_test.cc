// The local gateway's own behaviour over HTTP, without the MCP server: the
// key check, refusals of bad input, keys that try to leave the objects
// directory, broken uploads, the URL line and a clean stop.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "file_contents.h"
#include "gateway_process.h"
#include "json_text.h"
#include "raw_connection.h"
#include "scoped_temp_dir.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kKey[] = "http-key-1";

// The head and the parts of a multipart upload of `content` under `key`, with
// the closing boundary separate so a test can leave it out.
struct Multipart {
  std::string head;
  std::string parts;
  // The leading line break belongs to the boundary, not to the file's content.
  std::string tail = "\r\n--XyZ--\r\n";
};
Multipart UploadRequest(const std::string& key, const std::string& content) {
  Multipart m;
  m.parts = "--XyZ\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + key +
            "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            content;
  // Content-Length counts the tail even though it is kept apart. A test that sends less leaves the
  // request incomplete, and one that replaces the tail must keep its 11 bytes. "Connection: close"
  // lets a reader wait for the end of the connection.
  m.head = "POST /v1/storage/object HTTP/1.1\r\nHost: 127.0.0.1\r\napi-key: " + std::string(kKey) +
           "\r\nConnection: close\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " +
           std::to_string(m.parts.size() + m.tail.size()) + "\r\n\r\n";
  return m;
}

class GatewayHttpTest : public ::testing::Test {
 protected:
  GatewayHttpTest() : gateway_(dir_.path() / "data", kKey), client_(gateway_.base_url()) {
    client_.set_default_headers({{"api-key", kKey}});
  }

  // Status and parsed body; the body of every answer here must be JSON.
  std::pair<int, Json> Send(const std::string& method, const std::string& target,
                            const std::string& body = "", const httplib::Headers& headers = {}) {
    // Any method other than GET or POST is sent as a DELETE, and a GET ignores the body.
    httplib::Result r = method == "GET" ? client_.Get(target, headers)
                        : method == "POST"
                            ? client_.Post(target, headers, body, "application/json")
                            : client_.Delete(target, headers, body, "application/json");
    // A transport failure is recorded here and returned as status 0 with a null body, so a
    // caller's status check fails too instead of reading a missing response.
    if (!r) {
      ADD_FAILURE() << method << " " << target << ": " << httplib::to_string(r.error());
      return {0, Json()};
    }
    const auto parsed = ParseJson(r->body);
    EXPECT_TRUE(parsed.has_value()) << r->body;
    return {r->status, parsed.value_or(Json())};
  }

  // Waits until the upload staging directory is empty (a cut connection is
  // noticed by the gateway a moment after the client sees it close).
  bool IncomingEmptied() {
    // Waits five seconds at most: 500 rounds of 10 ms.
    for (int i = 0; i < 500; ++i) {
      if (fs::is_empty(dir_.path() / "data" / "incoming")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The order of these members matters. They are constructed from top to bottom: the gateway needs
  // the directory's path and the client needs the gateway's URL. Destruction runs in reverse, so
  // the directory outlives the gateway object.
  ScopedTempDir dir_{"gateway-http"};
  GatewayProcess gateway_;
  httplib::Client client_;
};

TEST_F(GatewayHttpTest, EveryRouteWantsTheExactKey) {
  struct Case {
    std::string method, target;
    httplib::Headers headers;
  };
  // Near misses of kKey: empty, another last character, one character too many, and a prefix.
  // Header names ignore case, so API-KEY counts as the same header. The unknown route must also
  // answer 401, which shows that the key is checked before the route.
  const std::vector<Case> cases = {
      {"GET", "/v1/storage/objects", {{"api-key", ""}}},
      {"GET", "/v1/storage/objects", {{"api-key", "http-key-2"}}},
      {"GET", "/v1/storage/object?object_key=a", {{"api-key", "http-key-1x"}}},
      {"POST", "/v2/data/search", {{"api-key", "http-key"}}},
      {"DELETE", "/v1/storage/objects", {{"API-KEY", "wrong"}}},
      {"GET", "/no/such/route", {{"api-key", "wrong"}}},
  };
  for (const auto& c : cases) {
    // The fixture's client_ sends the right key by default, so each case gets a client without
    // default headers.
    httplib::Client bare(gateway_.base_url());
    httplib::Result r = c.method == "GET" ? bare.Get(c.target, c.headers)
                        : c.method == "POST"
                            ? bare.Post(c.target, c.headers, "{}", "application/json")
                            : bare.Delete(c.target, c.headers, "{}", "application/json");
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, 401) << c.method << " " << c.target;
    const auto body = ParseJson(r->body);
    ASSERT_TRUE(body) << r->body;
    EXPECT_EQ((*body)["success"], false);
    EXPECT_EQ((*body)["error"], "missing or wrong api-key header");
  }
  // Without any header at all.
  httplib::Client bare(gateway_.base_url());
  auto r = bare.Get("/v1/storage/objects");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(GatewayHttpTest, MalformedBodiesAreRefusedWithTheReason) {
  struct Case {
    std::string target, body, error_part;
  };
  // The explicit length 9 keeps the NUL and the brace behind it; a plain literal would end after
  // the seven characters of a valid object. 1e400 follows JSON's number grammar but exceeds the
  // range of a double.
  const std::vector<Case> cases = {
      {"/v2/data/search", "{\"query\": ", "malformed JSON body"},
      {"/v2/data/scan", "[1, 2]", "must be a JSON object"},
      {"/v2/data/embedding", "", "it is empty"},
      {"/v2/data/update", std::string(300, '[') + std::string(300, ']'), "nested deeper"},
      {"/v2/data/delete", std::string("{\"a\":1}\0{", 9), "NUL"},
      {"/v2/data/search", "{\"x\": 1e400}", "malformed JSON body"},
  };
  for (const auto& c : cases) {
    const auto [status, body] = Send("POST", c.target, c.body);
    EXPECT_EQ(status, 400) << c.target << " " << c.body.substr(0, 20);
    EXPECT_EQ(body["success"], false);
    EXPECT_THAT(body.value("error", ""), HasSubstr(c.error_part)) << c.body.substr(0, 20);
  }
  // The bulk delete reads the same way and checks its members' types.
  auto [status, body] = Send("DELETE", "/v1/storage/objects", R"({"object_keys": "a.txt"})");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "object_keys must be an array of strings");
  std::tie(status, body) =
      Send("DELETE", "/v1/storage/objects", R"({"object_keys": [], "path": []})");
  EXPECT_EQ(status, 400);
}

TEST_F(GatewayHttpTest, SqlThatTriesToDoMoreIsRefused) {
  const auto [inserted, insert_body] =
      Send("POST", "/v2/data/embedding",
           R"({"data": [{"id": "d1", "text": "alpha"}], "embedding_source": "text",)"
           R"( "embedding_config": [{"embedding_target": "dense", "embedding_type": "dense"}]})");
  // The filters below need a stored row, both to have something to run against and to show
  // afterwards that nothing was dropped.
  ASSERT_EQ(inserted, 200) << insert_body;
  // These try a second statement, a comment that hides what follows, an unclosed subquery and a
  // look at the schema. "1=1) OR (1=1" has as many opening as closing parentheses, so counting
  // them is not enough: the first one closes a group the filter never opened.
  for (const std::string filter :
       {"1=1; DROP TABLE rows", "1=1 -- swallow the rest", "id IN (SELECT 1", "1=1) OR (1=1",
        "(SELECT count(*) FROM pragma_table_info('x')) > 0"}) {
    const auto [status, body] = Send("POST", "/v2/data/scan", Json{{"filter", filter}}.dump());
    EXPECT_EQ(status, 400) << filter << " -> " << body;
    EXPECT_EQ(body["success"], false) << filter;
    EXPECT_FALSE(body.value("error", "").empty()) << filter;
  }
  // The row is still there.
  const auto [status, body] = Send("POST", "/v2/data/scan", R"({"limit": 0})");
  ASSERT_EQ(status, 200) << body;
  // The scan asked for a limit of 0 and still expects the row, so 0 does not mean "no rows".
  EXPECT_EQ(body["data"]["results"].size(), 1u) << body;
}

TEST_F(GatewayHttpTest, KeysThatLeaveTheObjectsDirectoryAreRefused) {
  // The file lies beside the objects directory, exactly where "../outside.txt" would lead if the
  // key were simply appended to that directory.
  WriteFile(dir_.path() / "data" / "outside.txt", "secret");
  // "a/../../outside.txt" climbs out only after going down one level, and joining an absolute path
  // with std::filesystem would replace the base altogether. "a%00b" carries a percent-encoded NUL.
  // Keys such as "a//b", "./a" and "dir/" stay inside but are refused as well.
  for (const std::string key : {"../outside.txt", "/etc/passwd", "a/../../outside.txt", "\\evil",
                                "  ", "a%00b", "a//b", "./a", "dir/"}) {
    const auto [got, get_body] = Send("GET", "/v1/storage/object?object_key=" + key);
    EXPECT_EQ(got, 400) << key << " " << get_body;
    const auto [deleted, delete_body] = Send("DELETE", "/v1/storage/object?object_key=" + key);
    EXPECT_EQ(deleted, 400) << key << " " << delete_body;
  }
  const auto [bulk, bulk_body] =
      Send("DELETE", "/v1/storage/objects", R"({"object_keys": ["../outside.txt"], "path": []})");
  EXPECT_EQ(bulk, 400) << bulk_body;

  // An upload names its key in a form part rather than in the URL, so this path needs its own
  // check.
  const Multipart up = UploadRequest("../escaped.txt", "payload");
  RawConnection conn(gateway_.port());
  conn.Send(up.head + up.parts + up.tail);
  EXPECT_THAT(conn.ReadAll(), HasSubstr("HTTP/1.1 400"));
  EXPECT_EQ(ReadFile(dir_.path() / "data" / "outside.txt"), "secret");
  // One and two levels above the objects directory: both places a climbing key could have written
  // to.
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "escaped.txt"));
  EXPECT_TRUE(IncomingEmptied());
}

TEST_F(GatewayHttpTest, BrokenUploadLeavesNoObjectAndNoFile) {
  const std::string content(1 << 20, 'z');
  {
    // Cut mid-file: the closing boundary never arrives.
    const Multipart up = UploadRequest("cut/file.bin", content);
    RawConnection conn(gateway_.port());
    // The head has declared the full length, so the gateway is still expecting the other half when
    // the connection closes.
    conn.Send(up.head + up.parts.substr(0, up.parts.size() / 2));
    conn.Close();
  }
  {
    // All the declared bytes but no closing boundary: the form is not whole.
    Multipart up = UploadRequest("cut/other.bin", content);
    // The filler is as long as the real tail, so Content-Length is met and the gateway can answer
    // without waiting for more.
    up.tail = std::string(up.tail.size(), 'q');
    RawConnection conn(gateway_.port());
    conn.Send(up.head + up.parts + up.tail);
    EXPECT_THAT(conn.ReadAll(), HasSubstr("HTTP/1.1 400"));
  }
  // The first connection was closed without an answer, so only the emptied staging directory tells
  // that the gateway has dealt with it. The checks below come after that.
  EXPECT_TRUE(IncomingEmptied());
  const auto [status, body] = Send("GET", "/v1/storage/objects");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(body["data"]["objects"], Json::array()) << body;
  // Stricter than the listing above: not even an empty "cut" directory may remain.
  EXPECT_TRUE(fs::is_empty(dir_.path() / "data" / "objects"));
}

TEST_F(GatewayHttpTest, StopFinishesTheUploadInFlightThenExitsZero) {
  const Multipart up = UploadRequest("late/object.bin", std::string(200000, 'L'));
  RawConnection conn(gateway_.port());
  // The form's own headers take well under 1000 bytes, so this piece already reaches into the
  // file's content.
  conn.Send(up.head + up.parts.substr(0, 1000));
  // The upload is in flight once its staging file exists.
  bool started = false;
  for (int i = 0; i < 1000 && !started; ++i) {
    started = !fs::is_empty(dir_.path() / "data" / "incoming");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A signal sent before the upload had begun would not exercise the wait for a request in flight.
  ASSERT_TRUE(started);
  ::kill(gateway_.pid(), SIGTERM);
  // The rest goes out only after the signal, so a 200 means the gateway kept reading this
  // connection while stopping.
  conn.Send(up.parts.substr(1000) + up.tail);
  EXPECT_THAT(conn.ReadAll(), HasSubstr("HTTP/1.1 200"));
  EXPECT_EQ(gateway_.Stop(SIGTERM), 0);
  EXPECT_EQ(gateway_.stdout_after_url(), "");  // the URL line was the only output
  // The full size shows that the bytes sent after the signal were stored too.
  EXPECT_EQ(ReadFile(dir_.path() / "data" / "objects" / "late" / "object.bin").size(), 200000u);
}

TEST(GatewayProcessTest, UrlLineThenCleanStopOnEitherSignal) {
  for (int signal : {SIGINT, SIGTERM}) {
    ScopedTempDir dir("gateway-stop");
    // Neither "fresh" nor "data" exists beforehand, so the nested path has to be created during
    // the start.
    GatewayProcess gateway(dir.path() / "fresh" / "data", kKey);
    // MatchesRegex must match the whole string, so nothing may follow the port's digits.
    EXPECT_THAT(gateway.base_url(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
    EXPECT_NE(gateway.port(), 0);
    EXPECT_TRUE(fs::is_directory(dir.path() / "fresh" / "data" / "objects"));
    EXPECT_EQ(gateway.Stop(signal), 0) << gateway.Stderr();
    EXPECT_EQ(gateway.stdout_after_url(), "");
  }
}

TEST(GatewayProcessTest, ASecondGatewayCannotTakeAPortInUse) {
  ScopedTempDir dir("gateway-port");
  GatewayProcess first(dir.path() / "one", kKey);
  // The second gateway gets a data directory of its own, which leaves the port as the only thing
  // the two compete for.
  const GatewayRun second =
      RunGatewayToEnd({"--listen", "127.0.0.1:" + std::to_string(first.port()), "--data-dir",
                       (dir.path() / "two").string(), "--api-key", kKey});
  // A failure to bind exits with 1, apart from the 2 that the usage errors in the next test give.
  EXPECT_EQ(second.exit_code, 1);
  // The reason, and how to choose another address.
  EXPECT_THAT(second.err, HasSubstr("cannot bind 127.0.0.1:" + std::to_string(first.port()) +
                                    ": Address already in use"));
  EXPECT_THAT(second.err, HasSubstr("--listen HOST:PORT"));
  EXPECT_EQ(second.out, "");
}

TEST(GatewayProcessTest, CommandLineUsage) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int exit_code;
    std::string out_part, err_part;
  };
  // Each refusal has one cause: the cases with a bad address or log level do supply a key, one of
  // them through the environment. 70000 is above 65535, the highest port.
  const std::vector<Case> cases = {
      {{"--help"}, {}, 0, "--data-dir", ""},
      {{"--version"}, {}, 0, "tarnwick-local-gateway 0.", ""},
      {{}, {}, 2, "", "api-key"},
      {{"--api-key", ""}, {}, 2, "", "--api-key must not be empty"},
      {{"--listen", "127.0.0.1"}, {{"TARNWICK_API_KEY", "k"}}, 2, "", "HOST:PORT"},
      {{"--listen", "127.0.0.1:70000", "--api-key", "k"}, {}, 2, "", "HOST:PORT"},
      {{"--log-level", "loud", "--api-key", "k"}, {}, 2, "", "log-level"},
  };
  for (const auto& c : cases) {
    const GatewayRun run = RunGatewayToEnd(c.args, c.env);
    const std::string what = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(run.exit_code, c.exit_code) << what << "\n" << run.err;
    // An empty expected part matches any output, so it checks nothing by itself; the test on
    // exit_code below is what requires stdout to stay empty on a failure.
    EXPECT_THAT(run.out, HasSubstr(c.out_part)) << what;
    EXPECT_THAT(run.err, HasSubstr(c.err_part)) << what;
    if (c.exit_code != 0) {
      EXPECT_EQ(run.out, "") << what;
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
