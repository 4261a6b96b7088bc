// The seven storage tools through the binary against the fake gateway: the
// requests they send (method, path, query order and encoding, body, multipart
// parts), the payloads they return, and what they leave in the temp directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "eventually.h"
#include "fake_gateway.h"
#include "file_contents.h"
#include "mcp_process.h"
#include "scoped_temp_dir.h"
#include "tool_calls.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Runs the server binary against a fake gateway, both owned by the fixture. A test scripts the
// gateway's replies, starts the server, calls a tool, then compares three things: the payload, the
// request the gateway recorded and the files under temp_. GoogleTest builds a fresh fixture for
// each test, so gateway replies, request counts and files do not carry over.
class StorageToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // temp_ sits one level below root_, which lets tests place files in root_/outside: real paths
    // that lie beyond the directory the server is told to use.
    root_ = dir_.path();
    temp_ = root_ / "agent-temp";
    fs::create_directories(temp_);
  }
  // The server goes before the directory it works in.
  void TearDown() override { process_.reset(); }

  // Call it after laying out the files and replies that the first call needs. The returned
  // reference points into process_, so it ends when process_ is reset or replaced.
  McpProcess& Start() {
    // The slash added to the endpoint is deliberate: the tests still expect paths such as
    // /v1/storage/objects, so joining must not produce a double slash.
    process_ = StartInitialized({{"TARNWICK_API_KEY", "key-1"},
                                 {"TARNWICK_STORAGE_ENDPOINT", gw_.base_url() + "/"},
                                 {"TARNWICK_TEMP_DIR", temp_.string()}});
    return *process_;
  }

  // The payload of a tools/call answer; its text content must carry the same JSON.
  static Json Payload(const Json& response) {
    Json payload = ToolPayload(response);
    const Json& result = response["result"];
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void; a mismatch is
    // recorded and the payload is still returned.
    EXPECT_EQ(Json::parse(result["content"][0]["text"].get<std::string>()),
              result["structuredContent"]);
    return payload;
  }

  // Names are relative to temp_ and include directories: a single file data/2024/t.pdf gives
  // "data", "data/2024" and "data/2024/t.pdf". The iterator does not follow directory symlinks by
  // default, so a link counts as one entry and its target's contents stay out.
  std::set<std::string> TempEntries() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(temp_))
      names.insert(e.path().lexically_relative(temp_).string());
    return names;
  }

  // Members are destroyed in reverse order, so process_ stays last: even without TearDown the
  // server would go before the directory and the gateway it uses.
  FakeGateway gw_;
  ScopedTempDir dir_{"storage-e2e"};
  fs::path root_, temp_;
  std::unique_ptr<McpProcess> process_;
};

TEST_F(StorageToolsTest, OnlyTheStorageToolsExistAndTheirSchemas) {
  auto& p = Start();
  const Json tools = p.Request("tools/list")["result"]["tools"];
  std::set<std::string> names;
  Json download_schema, delete_objects_schema;
  for (const auto& tool : tools) {
    names.insert(tool["name"].get<std::string>());
    if (tool["name"] == "download_object") download_schema = tool["inputSchema"];
    if (tool["name"] == "delete_objects") delete_objects_schema = tool["inputSchema"];
  }
  // Comparing whole sets fails on an extra tool as well as on a missing one, so adding a storage
  // tool means extending this list.
  EXPECT_EQ(names, (std::set<std::string>{"upload_object", "delete_object", "list_objects",
                                          "search_objects", "get_object_info", "delete_objects",
                                          "download_object"}));
  EXPECT_EQ(download_schema["additionalProperties"], false);
  EXPECT_EQ(download_schema["required"], Json::array({"object_key"}));
  EXPECT_EQ(download_schema["properties"]["filename"]["default"], nullptr);
  EXPECT_EQ(download_schema["properties"]["filename"]["type"], Json::array({"string", "null"}));
  // This schema is left open, unlike download_object's; DeleteObjectsBodyFallBackAndRawResult
  // relies on that when it passes an undeclared "extra" member.
  EXPECT_FALSE(delete_objects_schema.contains("additionalProperties"));
  EXPECT_EQ(delete_objects_schema["required"], Json::array({"object_keys", "path"}));

  // A wrong tool name or argument is a JSON-RPC error (-32602, invalid params), not a tool payload
  // with an "error" field, so the raw response is inspected here instead of going through Payload.
  const Json unknown = p.CallTool("search", {{"query", "x"}});
  EXPECT_EQ(unknown["error"]["code"], -32602);
  EXPECT_EQ(unknown["error"]["message"], "tool not found");
  // Closed records refuse members they do not declare.
  const Json extra = p.CallTool("list_objects", {{"foo", 1}});
  EXPECT_EQ(extra["error"]["code"], -32602);
  EXPECT_EQ(gw_.request_count(), 0u);
}

TEST_F(StorageToolsTest, ListObjectsRequestAndNormalisedPayload) {
  // Each entry exercises a different rule. The first has a padded key and no name, the second has
  // nothing usable to identify it, and the third uses the alternative member object_key with a
  // negative size.
  gw_.Reply("GET", "/v1/storage/objects", 200,
            R"({"success": true, "data": {"objects": [
                 {"key": " a/b.txt ", "size": 12, "last_modified": "2024-01-01", "status": "ok"},
                 {"name": ""}, {"object_key": "c", "size": -1}]}})");
  auto& p = Start();
  const Json payload = Payload(p.CallTool("list_objects"));
  const RecordedRequest req = gw_.last_request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v1/storage/objects");
  // Called without arguments, the tool adds no query parameters at all.
  EXPECT_EQ(req.raw_query, "");
  EXPECT_EQ(req.header("api-key"), "key-1");
  EXPECT_EQ(req.header("content-type"), "application/json");

  EXPECT_EQ(payload["success"], true);
  EXPECT_TRUE(payload["error"].is_null());
  // The key is trimmed and the name is its last segment, so " a/b.txt " gives "a/b.txt" and
  // "b.txt". The entry with an empty name is dropped, size -1 becomes 0, and absent text members
  // become empty strings.
  EXPECT_EQ(payload["objects"], Json::parse(R"([
      {"key": "a/b.txt", "last_modified": "2024-01-01", "name": "b.txt", "size": 12, "status": "ok"},
      {"key": "c", "last_modified": "", "name": "c", "size": 0, "status": ""}])"));
  // Counted after the drop: three entries came in, two are left.
  EXPECT_EQ(payload["total_count"], 2);
  // The values change from run to run, so just their type is checked; an integer would fail.
  EXPECT_TRUE(payload["timestamp"].is_number_float());
  EXPECT_TRUE(payload["processing_time_ms"].is_number_float());

  // This reply takes over the route for the next call. The body is empty, so the expected error
  // ends right after the colon and space, and the payload keeps its shape with an empty list.
  gw_.Reply("GET", "/v1/storage/objects", 500, "");
  const Json failed = Payload(p.CallTool("list_objects"));
  EXPECT_EQ(failed["error"], "List API error (500): ");
  EXPECT_EQ(failed["objects"], Json::array());
  EXPECT_EQ(failed["total_count"], 0);
}

TEST_F(StorageToolsTest, SearchObjectsSendsDerivedFiltersInOrder) {
  // The listing may also arrive as plain strings under object_list; each string then serves as the
  // key, and the name is derived from it.
  gw_.Reply("GET", "/v1/storage/objects", 200,
            R"({"object_list": ["my docs/re port1.csv", "x.csv"]})");
  auto& p = Start();
  const Json payload =
      Payload(p.CallTool("search_objects", {{"pattern", "  my docs/re port*.csv "}}));
  // The trimmed pattern is split into filters: up to the last slash gives path "my docs/", the
  // text before the star gives file_name "re port", and the part after the dot gives extension
  // "csv". Form encoding turns spaces into + and the slash into %2F. The string comparison also
  // fixes the parameter order.
  EXPECT_EQ(gw_.last_request().raw_query,
            "path=my+docs%2F&extension=csv&file_name=re+port&include_metadata=false");
  EXPECT_EQ(payload["pattern"], "my docs/re port*.csv");
  EXPECT_EQ(payload["total_count"], 2);  // no filtering on this side
  EXPECT_EQ(payload["matches"][0]["name"], "re port1.csv");

  // A bare star yields no path, extension or name, and those parameters are left out rather than
  // sent empty.
  Payload(p.CallTool("search_objects", {{"pattern", "*"}}));
  EXPECT_EQ(gw_.last_request().raw_query, "include_metadata=false");

  // The count taken before the refused call shows that validation of the derived path "../x/"
  // happens before anything is sent.
  const std::size_t sent = gw_.request_count();
  const Json refused = Payload(p.CallTool("search_objects", {{"pattern", "../x/*.pdf"}}));
  EXPECT_EQ(refused["error"], "Invalid derived path filter: Path cannot contain '..'");
  EXPECT_EQ(refused["matches"], Json::array());
  EXPECT_EQ(gw_.request_count(), sent);

  // Status 200 is not enough for success: "success": false turns the answer into an error, with
  // the message trimmed.
  gw_.Reply("GET", "/v1/storage/objects", 200, R"({"success": false, "message": " no index "})");
  EXPECT_EQ(Payload(p.CallTool("search_objects", {{"pattern", "a"}}))["error"], "no index");
}

TEST_F(StorageToolsTest, GetObjectInfoMatchesKeyThenName) {
  // The first object has no name of its own, so it can match "y.pdf" through its derived name
  // alone; the second matches by key, the third by its explicit name.
  gw_.Reply(
      "GET", "/v1/storage/objects", 200,
      R"({"objects": [{"key": "x/y.pdf", "size": 3}, {"key": "y.pdf", "size": 4}, {"key": "z", "name": "y.pdf"}]})");
  auto& p = Start();
  const Json by_key = Payload(p.CallTool("get_object_info", {{"object_key", " y.pdf "}}));
  // The first object whose key or name matches wins: x/y.pdf through its name.
  EXPECT_EQ(by_key["metadata"]["key"], "x/y.pdf");
  // The payload reports the trimmed key that was asked for, not the key of the object that was
  // found.
  EXPECT_EQ(by_key["object_key"], "y.pdf");
  // The empty query shows that the tool fetches the plain listing and does the matching itself.
  EXPECT_EQ(gw_.last_request().raw_query, "");

  // Matching is case-sensitive, so "Y.PDF" finds nothing. The metadata is then an empty object,
  // not null.
  const Json missing = Payload(p.CallTool("get_object_info", {{"object_key", "Y.PDF"}}));
  EXPECT_EQ(missing["error"], "객체를 찾을 수 없습니다: Y.PDF");
  EXPECT_EQ(missing["metadata"], Json::object());
}

TEST_F(StorageToolsTest, DeleteObjectSendsTheKeyAsReceived) {
  gw_.Reply("DELETE", "/v1/storage/object", 200, R"({"success": true})");
  auto& p = Start();
  // The leading space must survive: it is part of the key, and trimming it would address a
  // different object. Download, by contrast, trims its key.
  const Json payload = Payload(p.CallTool("delete_object", {{"object_key", " /a b&c.txt"}}));
  const RecordedRequest req = gw_.last_request();
  EXPECT_EQ(req.method, "DELETE");
  // The space becomes +, the slash %2F and the ampersand %26; a bare ampersand would end the
  // parameter and cut the key short.
  EXPECT_EQ(req.raw_query, "object_key=+%2Fa+b%26c.txt");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(payload["object_key"], " /a b&c.txt");
  // Two spaces follow the colon: one belongs to the message, the other is the first character of
  // the key.
  EXPECT_EQ(payload["message"], "객체 삭제 성공:  /a b&c.txt");

  // For a 404 the tool uses its own not-found text with the key and leaves the gateway's
  // "NoSuchKey" aside.
  gw_.Reply("DELETE", "/v1/storage/object", 404, R"({"message": "NoSuchKey"})");
  const Json missing = Payload(p.CallTool("delete_object", {{"object_key", "gone.txt"}}));
  EXPECT_EQ(missing["error"], "객체를 찾을 수 없습니다: gone.txt");
  EXPECT_EQ(missing["message"], "");

  // For other statuses the gateway's text is used, here taken from the nested error.message.
  gw_.Reply("DELETE", "/v1/storage/object", 403, R"({"error": {"message": "forbidden"}})");
  EXPECT_EQ(Payload(p.CallTool("delete_object", {{"object_key", "k"}}))["error"], "forbidden");
}

TEST_F(StorageToolsTest, DeleteObjectsBodyFallBackAndRawResult) {
  gw_.Reply("DELETE", "/v1/storage/objects", 200, R"({"success": true})");
  auto& p = Start();
  // The undeclared "extra" member is accepted in the call but must not reach the request body,
  // which is compared as exact text below.
  const Json payload = Payload(p.CallTool(
      "delete_objects", {{"object_keys", {"a.txt", "b.txt"}}, {"path", {"pdf/"}}, {"extra", 1}}));
  const RecordedRequest req = gw_.last_request();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.body, R"({"object_keys":["a.txt","b.txt"],"path":["pdf/"]})");
  // The answer names no keys, so the requested object keys are reported as deleted. The prefix
  // "pdf/" is not listed among them.
  EXPECT_EQ(payload["deleted_keys"], Json::array({"a.txt", "b.txt"}));
  EXPECT_EQ(payload["failed_keys"], Json::array());
  // Two keys plus one prefix make three.
  EXPECT_EQ(payload["requested_count"], 3);
  EXPECT_EQ(payload["raw_result"], (Json{{"success", true}}));

  // When the gateway reports results itself, they replace the fallback. They may sit under "data",
  // as objects with a key or as plain strings, and "failed_keys" is accepted beside "deleted".
  gw_.Reply("DELETE", "/v1/storage/objects", 200,
            R"({"data": {"deleted": [{"key": "a.txt"}], "failed_keys": ["b.txt"]}})");
  const Json reported = Payload(
      p.CallTool("delete_objects", {{"object_keys", {"a.txt", "b.txt"}}, {"path", Json::array()}}));
  EXPECT_EQ(reported["deleted_keys"], Json::array({"a.txt"}));
  EXPECT_EQ(reported["failed_keys"], Json::array({"b.txt"}));

  gw_.Reply("DELETE", "/v1/storage/objects", 500, "oops");
  const Json failed =
      Payload(p.CallTool("delete_objects", {{"object_keys", Json::array()}, {"path", {"p/"}}}));
  EXPECT_EQ(failed["error"], "Delete objects API error (500): oops");
  // A body that is not JSON is kept as text under "raw", so the caller still sees what the gateway
  // said.
  EXPECT_EQ(failed["raw_result"], (Json{{"raw", "oops"}}));

  const std::size_t sent = gw_.request_count();
  // Both lists hold a bad entry, and the error names the key: object_keys are checked before path.
  const Json bad_key =
      Payload(p.CallTool("delete_objects", {{"object_keys", {"a.txt", "../b"}}, {"path", {"/x"}}}));
  EXPECT_EQ(bad_key["error"], "Invalid object_key in object_keys: Path cannot contain '..'");
  // Nothing was sent, so there is no gateway answer to pass on and the member is absent.
  EXPECT_FALSE(bad_key.contains("raw_result"));
  // Either list may be empty, as the calls above show, but not both at once.
  const Json empty = Payload(
      p.CallTool("delete_objects", {{"object_keys", Json::array()}, {"path", Json::array()}}));
  EXPECT_EQ(empty["error"], "Provide at least one of object_keys or path");
  const Json bad_prefix =
      Payload(p.CallTool("delete_objects", {{"object_keys", {"a"}}, {"path", {"/x"}}}));
  EXPECT_EQ(bad_prefix["error"], "Invalid path in path: Path should not start with '/' or '\\'");
  EXPECT_EQ(gw_.request_count(), sent);
}

TEST_F(StorageToolsTest, DownloadSavesAndReplacesFiles) {
  std::string first_body(300 * 1024, 'a');
  gw_.Reply("GET", "/v1/storage/object", 200, first_body, "application/pdf");
  auto& p = Start();
  // The key is trimmed before it is sent, and with no filename given its last segment, "test.pdf",
  // becomes the name in the temp directory.
  const Json first = Payload(p.CallTool("download_object", {{"object_key", " pdf/test.pdf "}}));
  const RecordedRequest req = gw_.last_request();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.raw_query, "object_key=pdf%2Ftest.pdf");
  EXPECT_EQ(req.header("api-key"), "key-1");
  EXPECT_EQ(first["success"], true);
  EXPECT_EQ(first["object_key"], "pdf/test.pdf");
  EXPECT_EQ(first["saved_filename"], "test.pdf");
  EXPECT_EQ(first["file_size"], first_body.size());
  EXPECT_EQ(ReadFile(temp_ / "test.pdf"), first_body);

  // Much shorter than the first body on purpose: if the old file were overwritten in place without
  // truncation, its remaining bytes would show in the comparison.
  gw_.Reply("GET", "/v1/storage/object", 200, "short", "application/pdf");
  // A filename of blanks counts as absent, so the name again comes from the key.
  const Json second =
      Payload(p.CallTool("download_object", {{"object_key", "pdf/test.pdf"}, {"filename", "  "}}));
  EXPECT_EQ(second["file_size"], 5);
  EXPECT_EQ(ReadFile(temp_ / "test.pdf"), "short");

  // The directories data and data/2024 do not exist yet; the download has to create them.
  const Json nested = Payload(
      p.CallTool("download_object", {{"object_key", "k"}, {"filename", "data/2024/t.pdf"}}));
  EXPECT_EQ(nested["saved_filename"], "data/2024/t.pdf");
  EXPECT_EQ(ReadFile(temp_ / "data/2024/t.pdf"), "short");
  // The exact set also proves that no temporary file is left behind after three downloads.
  EXPECT_EQ(TempEntries(),
            (std::set<std::string>{"test.pdf", "data", "data/2024", "data/2024/t.pdf"}));
}

TEST_F(StorageToolsTest, DownloadFailuresKeepTheEarlierFile) {
  // This is the file that a download of pdf/doc.pdf would replace, so each failure below can be
  // checked against its content.
  WriteFile(temp_ / "doc.pdf", "earlier version");
  WriteFile(root_ / "outside" / "secret", "secret");
  fs::create_directory_symlink(root_ / "outside", temp_ / "escape");
  // A body that stops halfway: the provider writes part of it and gives up,
  // so the connection closes before the declared length arrived.
  gw_.Handle("GET", "/v1/storage/object", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/pdf",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The first call, at offset 0, writes 256 KiB of the declared 1
                               // MiB; the next one arrives with a larger offset and returns false,
                               // which ends the response early.
                               if (offset > 0) return false;
                               const std::string half(256 * 1024, 'x');
                               return sink.write(half.data(), half.size());
                             });
  });
  auto& p = Start();
  const Json broken = Payload(p.CallTool("download_object", {{"object_key", "pdf/doc.pdf"}}));
  EXPECT_THAT(broken["error"].get<std::string>(),
              ::testing::StartsWith("Failed to read response bytes: "));
  // The failed payload must not name a file or report the bytes that did arrive.
  EXPECT_EQ(broken["saved_filename"], "");
  EXPECT_EQ(broken["file_size"], 0);
  EXPECT_EQ(ReadFile(temp_ / "doc.pdf"), "earlier version");

  // Error answers have bodies too, and these must end up in the error text at most, not in
  // doc.pdf.
  gw_.Reply("GET", "/v1/storage/object", 404, R"({"detail": "missing"})");
  EXPECT_EQ(Payload(p.CallTool("download_object", {{"object_key", "pdf/doc.pdf"}}))["error"],
            "객체를 찾을 수 없습니다: pdf/doc.pdf");
  gw_.Reply("GET", "/v1/storage/object", 500, "boom", "text/plain");
  EXPECT_EQ(Payload(p.CallTool("download_object", {{"object_key", "pdf/doc.pdf"}}))["error"],
            "Download API error (500): boom");
  EXPECT_EQ(ReadFile(temp_ / "doc.pdf"), "earlier version");

  const std::size_t sent = gw_.request_count();
  struct Case {
    Json arguments;
    std::string error;
  };
  // The key "dir/" passes as a key but has an empty last segment, so the derived filename is
  // refused. The "escape" cases look harmless as text and fail once the link is resolved, even for
  // escape/new/x, whose last parts do not exist.
  const Case refused[] = {
      {{{"object_key", "dir/"}}, "Invalid filename: Path cannot be empty"},
      {{{"object_key", "a/../b"}}, "Invalid object_key: Path cannot contain '..'"},
      {{{"object_key", "k"}, {"filename", "/etc/passwd"}},
       "Invalid filename: Path should not start with '/' or '\\'"},
      {{{"object_key", "k"}, {"filename", "escape/secret"}},
       "안전하지 않은 파일 경로: escape/secret"},
      {{{"object_key", "k"}, {"filename", "escape/new/x"}},
       "안전하지 않은 파일 경로: escape/new/x"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(Payload(p.CallTool("download_object", c.arguments))["error"], c.error);
  // The target path is checked before the request, so a refused download costs no gateway call.
  EXPECT_EQ(gw_.request_count(), sent);
  EXPECT_EQ(ReadFile(root_ / "outside" / "secret"), "secret");
  // Creating parent directories before the check would leave "new" outside the temp directory.
  EXPECT_FALSE(fs::exists(root_ / "outside" / "new"));
  EXPECT_EQ(TempEntries(), (std::set<std::string>{"doc.pdf", "escape"}));
}

TEST_F(StorageToolsTest, CancelledDownloadRemovesItsTemporaryFile) {
  WriteFile(temp_ / "doc.pdf", "earlier version");
  // Atomic because the test thread sets it while the gateway's handler reads it.
  std::atomic<bool> release{false};
  gw_.Handle("GET", "/v1/storage/object", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1 << 20, "application/pdf",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 const std::string head(64 * 1024, 'x');
                                 return sink.write(head.data(), head.size());
                               }
                               // Holds the response open after the first 64 KiB. If it ended by
                               // itself, the temporary file could vanish because of the broken
                               // body and the test would prove nothing about cancellation. The
                               // stopping() check lets the gateway shut down if the test leaves
                               // early.
                               while (!release && !gw_.stopping())
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               return false;
                             });
  });
  auto& p = Start();
  // Sent without waiting for an answer, because the test has to act while the call is still
  // running. The cancellation below refers to it by id 77.
  p.Send(Json{
      {"jsonrpc", "2.0"},
      {"id", 77},
      {"method", "tools/call"},
      {"params", {{"name", "download_object"}, {"arguments", {{"object_key", "pdf/doc.pdf"}}}}}});
  // Bytes in temporary files of the download, or -1 when there is none.
  auto part_bytes = [&] {
    // Minus one keeps "no temporary file" apart from a file that exists but is still empty, which
    // gives 0.
    std::int64_t bytes = -1;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(temp_)) {
      if (e.path().extension() != ".part") continue;
      // The error_code overload reports a file that has just been removed through ec instead of
      // throwing.
      const auto size = e.file_size(ec);  // the file may go meanwhile
      if (!ec) bytes = static_cast<std::int64_t>(size);
    }
    return bytes;
  };
  // The body streams into a temporary file beside the target, which stays as it was.
  ASSERT_TRUE(Eventually([&] { return part_bytes() > 0; }));
  EXPECT_EQ(ReadFile(temp_ / "doc.pdf"), "earlier version");

  p.Send(Json{
      {"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 77}}}});
  // release is still false here, so the file has to go through the cancellation itself, not
  // through the end of the body.
  EXPECT_TRUE(Eventually([&] { return part_bytes() == -1; }));
  release = true;
  EXPECT_EQ(ReadFile(temp_ / "doc.pdf"), "earlier version");
  EXPECT_EQ(TempEntries(), std::set<std::string>{"doc.pdf"});
  // Cancelling one call must leave the server able to answer the next.
  EXPECT_TRUE(p.Request("ping").contains("result"));
}

TEST_F(StorageToolsTest, UploadStreamsTheFileAsAMultipartForm) {
  gw_.Reply("POST", "/v1/storage/object", 200, R"({"success": true})");
  const std::string content = "col1,col2\n1,2\n";
  WriteFile(temp_ / "data" / "result.csv", content);
  auto& p = Start();
  // A null object_key counts as absent: the trimmed filename, directories included, becomes the
  // key.
  const Json payload = Payload(
      p.CallTool("upload_object", {{"filename", " data/result.csv "}, {"object_key", nullptr}}));
  const RecordedRequest req = gw_.last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/storage/object");
  EXPECT_EQ(req.header("api-key"), "key-1");
  EXPECT_THAT(req.header("content-type"), ::testing::StartsWith("multipart/form-data; boundary="));
  // An Expect header would ask the gateway for a go-ahead before the body is sent.
  EXPECT_FALSE(req.has_header("expect"));
  // ASSERT, since the lines below index both parts.
  ASSERT_EQ(req.parts.size(), 2u);
  EXPECT_EQ(req.parts[0].name, "path");
  EXPECT_EQ(req.parts[0].content, "data/result.csv");
  EXPECT_EQ(req.parts[1].name, "file");
  // The file part carries the base name alone; the full key travels in the "path" part.
  EXPECT_EQ(req.parts[1].filename, "result.csv");
  EXPECT_EQ(req.parts[1].content_type, "text/csv");
  EXPECT_EQ(req.parts[1].content, content);
  EXPECT_EQ(payload["object_key"], "data/result.csv");
  EXPECT_EQ(payload["message"], "업로드 성공: data/result.csv -> data/result.csv");
  EXPECT_EQ(payload["file_size"], content.size());

  // A link inside the temp directory: the part is named and typed after its target.
  WriteFile(temp_ / "Report.PDF", "%PDF-1.7");
  // The relative target is resolved from the link's own directory, so alias.bin stays inside temp_
  // and is allowed. Its .bin ending would give a different type than the target's, and the
  // upper-case .PDF shows that the type lookup ignores case.
  fs::create_symlink("Report.PDF", temp_ / "alias.bin");
  const Json linked = Payload(
      p.CallTool("upload_object", {{"filename", "alias.bin"}, {"object_key", " docs/r.pdf "}}));
  // The length of "%PDF-1.7", not of the link.
  EXPECT_EQ(linked["file_size"], 8);
  EXPECT_EQ(linked["object_key"], "docs/r.pdf");
  const RecordedRequest linked_req = gw_.last_request();
  EXPECT_EQ(linked_req.parts[0].content, "docs/r.pdf");
  EXPECT_EQ(linked_req.parts[1].filename, "Report.PDF");
  EXPECT_EQ(linked_req.parts[1].content_type, "application/pdf");

  // As with search, status 200 with "success": false is a failure; here the text comes from
  // "detail".
  gw_.Reply("POST", "/v1/storage/object", 200, R"({"success": false, "detail": "quota"})");
  EXPECT_EQ(Payload(p.CallTool("upload_object", {{"filename", "Report.PDF"}}))["error"], "quota");
  gw_.Reply("POST", "/v1/storage/object", 502, "bad gateway", "text/plain");
  EXPECT_EQ(Payload(p.CallTool("upload_object", {{"filename", "Report.PDF"}}))["error"],
            "Upload API error (502): bad gateway");
}

TEST_F(StorageToolsTest, UploadRefusesWhatItMustNotRead) {
  WriteFile(root_ / "outside" / "secret.txt", "secret");
  fs::create_symlink(root_ / "outside" / "secret.txt", temp_ / "leak.txt");
  fs::create_directory_symlink(root_ / "outside", temp_ / "escape");
  fs::create_directories(temp_ / "adir");
  // Opening a FIFO for reading normally blocks until a writer appears, so the server has to refuse
  // it by its type.
  ASSERT_EQ(::mkfifo((temp_ / "pipe").c_str(), 0600), 0);
  auto& p = Start();
  struct Case {
    Json arguments;
    std::string error;
    std::string object_key;
  };
  // The last column is the key the failed payload reports: the given object_key, or else the
  // filename, or empty when the filename is blank. "a..b" shows that two dots are refused anywhere
  // in the path, not just as a whole segment. A directory and a FIFO get the same answer as a
  // missing file.
  const Case cases[] = {
      {{{"filename", "  "}}, "filename must not be empty", ""},
      {{{"filename", "a..b"}}, "Invalid filename: Path cannot contain '..'", "a..b"},
      {{{"filename", "ok.txt"}, {"object_key", "\\k"}},
       "Invalid object_key: Path should not start with '/' or '\\'",
       "\\k"},
      {{{"filename", "missing.txt"}}, "파일을 찾을 수 없습니다: missing.txt", "missing.txt"},
      {{{"filename", "leak.txt"}}, "안전하지 않은 파일 경로: leak.txt", "leak.txt"},
      {{{"filename", "escape/secret.txt"}},
       "안전하지 않은 파일 경로: escape/secret.txt",
       "escape/secret.txt"},
      {{{"filename", "adir"}}, "파일을 찾을 수 없습니다: adir", "adir"},
      {{{"filename", "pipe"}}, "파일을 찾을 수 없습니다: pipe", "pipe"},  // must not block
  };
  for (const auto& c : cases) {
    const Json payload = Payload(p.CallTool("upload_object", c.arguments));
    EXPECT_EQ(payload["error"], c.error) << c.arguments;
    EXPECT_EQ(payload["object_key"], c.object_key) << c.arguments;
    EXPECT_EQ(payload["file_size"], 0);
    EXPECT_EQ(payload["message"], "");
  }
  // One check after the loop covers the whole table: no refused upload reached the gateway.
  EXPECT_EQ(gw_.request_count(), 0u);
}

TEST_F(StorageToolsTest, UploadSendFailureWording) {
  WriteFile(temp_ / "f.txt", "x");
  // Port 1 on loopback: nothing listens there, so the connection is refused.
  process_ = StartInitialized({{"TARNWICK_API_KEY", "key-1"},
                               {"TARNWICK_STORAGE_ENDPOINT", "http://127.0.0.1:1"},
                               {"TARNWICK_TEMP_DIR", temp_.string()}});
  // Just the start of the text is compared, because what follows describes the connection error
  // and may differ between systems.
  const Json payload = Payload(process_->CallTool("upload_object", {{"filename", "f.txt"}}));
  EXPECT_THAT(payload["error"].get<std::string>(),
              ::testing::StartsWith("Upload request failed: HTTP request failed: "));
  const Json list = Payload(process_->CallTool("list_objects"));
  EXPECT_THAT(list["error"].get<std::string>(), ::testing::StartsWith("List request failed: "));
}

}  // namespace
}  // namespace tarnwick::testing
