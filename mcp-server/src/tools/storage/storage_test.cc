/*
 * Runs the registered storage tools against a scripted HTTP client, so no network is involved. A
 * download script plays the transport: it may push chunks into the request's success_sink, then
 * returns a response or a failure from which the tool chooses its error. The download tests start
 * with an earlier doc.pdf in the temp directory and check that only a completed download replaces
 * it.
 */
#include "tools/storage/storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "client/api.h"
#include "mcp/tool_registry.h"
#include "scoped_env.h"
#include "scoped_temp_dir.h"
#include "scripted_client.h"

namespace tarnwick::tools {
namespace {

namespace fs = std::filesystem;

using testing::ScriptedClient;

// Keeps only the structured payload, the object made by the storage payload builders.
Json Call(const mcp::ToolRegistry& registry, const std::string& tool, const Json& arguments) {
  return testing::CallTool(registry, tool, arguments)["structuredContent"];
}

TEST(StorageToolsTest, ArgumentChecksComeBeforeAnyRequest) {
  mcp::ToolRegistry registry;
  // The client would answer 200, so a check that let bad arguments through could not be hidden by
  // a failing request.
  auto storage = std::make_shared<ScriptedClient>(ScriptedClient::Answer(200, "{}"));
  RegisterStorageTools(registry, storage);
  // This number has to change whenever a storage tool is added or removed.
  ASSERT_EQ(registry.size(), 7u);
  struct Case {
    const char* tool;
    Json arguments;
    std::string error;
  };
  const Case cases[] = {
      {"search_objects", {{"pattern", " \t"}}, "pattern must not be empty"},
      {"get_object_info", {{"object_key", "  "}}, "object_key must not be empty"},
      {"upload_object", {{"filename", " "}}, "filename must not be empty"},
  };
  for (const auto& c : cases) {
    const Json payload = Call(registry, c.tool, c.arguments);
    EXPECT_EQ(payload["success"], false) << c.tool;
    EXPECT_EQ(payload["error"], c.error) << c.tool << " " << c.arguments;
  }
  EXPECT_TRUE(storage->requests().empty());
}

class DownloadFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(temp_ / "doc.pdf") << "earlier"; }

  // No file name is passed, so the download goes to the last segment of the key, doc.pdf, which is
  // the file planted by SetUp.
  Json Download(ScriptedClient::Script script) {
    mcp::ToolRegistry registry;
    RegisterStorageTools(registry, std::make_shared<ScriptedClient>(std::move(script)));
    return Call(registry, "download_object", {{"object_key", "pdf/doc.pdf"}});
  }

  void ExpectEarlierFileAlone() {
    std::ifstream in(temp_ / "doc.pdf");
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "earlier");
    std::vector<std::string> names;
    // The iterator also lists dot files, so a leftover .tarnwick-download-*.part would show up
    // here.
    for (const auto& entry : fs::directory_iterator(temp_))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"doc.pdf"});
  }

  testing::ScopedTempDir dir_{"storage-tools"};
  // Must follow dir_, since members are initialised in declaration order and this one and temp_
  // both read its path.
  testing::ScopedEnv temp_env_{"TARNWICK_TEMP_DIR", dir_.path().string()};
  const fs::path& temp_ = dir_.path();
};

// A status means that response headers had arrived before the failure. The order of the parameters
// differs from that of HttpFailure's members.
client::HttpResult Fail(std::string message, std::optional<std::uint16_t> status,
                        bool cancelled = false) {
  return tl::make_unexpected(client::HttpFailure{std::move(message), cancelled, status});
}

TEST_F(DownloadFailureTest, EveryFailureKeepsTheEarlierFileAndRemovesTheTemporaryOne) {
  struct Case {
    const char* label;
    ScriptedClient::Script script;
    std::string error;
  };
  // The status picks the message: none gives "Download request failed", 200 means the body broke
  // off, and an error status is named as an API error. The cancelled case has already delivered
  // bytes but carries no status, so it reads as a failed request. A 404 has its own text and
  // leaves out the server's detail.
  const Case cases[] = {
      {"no connection",
       [](client::HttpRequest&) { return Fail("Couldn't connect to server", std::nullopt); },
       "Download request failed: Couldn't connect to server"},
      {"broken midway",
       [](client::HttpRequest& r) {
         EXPECT_TRUE(r.success_sink("first half"));
         return Fail("Transferred a partial file", 200);
       },
       "Failed to read response bytes: Transferred a partial file"},
      {"cancelled",
       [](client::HttpRequest& r) {
         EXPECT_TRUE(r.success_sink("part"));
         return Fail("Callback aborted", std::nullopt, true);
       },
       "Download request failed: Callback aborted"},
      {"404",
       [](client::HttpRequest&) {
         client::HttpResponse response;
         response.status = 404;
         response.body = R"({"detail": "missing"})";
         return client::HttpResult(response);
       },
       "객체를 찾을 수 없습니다: pdf/doc.pdf"},
      {"500",
       [](client::HttpRequest&) {
         return client::HttpResult(client::HttpResponse{500, "text/plain", "boom", 0});
       },
       "Download API error (500): boom"},
      {"error body too long",
       [](client::HttpRequest&) { return Fail("Failure writing output", 503); },
       "Download API error (503): Failed to read error body"},
  };
  for (const auto& c : cases) {
    const Json payload = Download(c.script);
    EXPECT_EQ(payload["error"], c.error) << c.label;
    EXPECT_EQ(payload["saved_filename"], "") << c.label;
    EXPECT_EQ(payload["file_size"], 0) << c.label;
    // Checked after each case because they share one directory, where a leftover would otherwise
    // be blamed on a later case.
    ExpectEarlierFileAlone();
  }
}

TEST_F(DownloadFailureTest, AFailedWriteAbortsTheTransferAndKeepsTheEarlierFile) {
  // A file-size limit makes the write fail the way a full disk would.
  struct sigaction ignore {
  }, previous{};
  // By default SIGXFSZ ends the process. Once it is ignored, the write returns EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  bool aborted = false;
  const Json payload = Download([&](client::HttpRequest& r) {
    // The first 3000 bytes fit under 4096. Of the second chunk 1096 still fit, so write returns a
    // short count, and the loop in DownloadFile::Write meets the error on its next turn.
    const std::string chunk(3000, 'x');
    EXPECT_TRUE(r.success_sink(chunk));
    aborted = !r.success_sink(chunk);
    return Fail("Failure writing output to destination", 200);
  });
  // The limit covers the whole process, so it is lifted before the checks below, and before the
  // signal gets its old action back.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_TRUE(aborted);
  // The write error wins over the transport's message, which is only its consequence.
  EXPECT_EQ(payload["error"], "Failed to write downloaded file: File too large (errno 27)");
  ExpectEarlierFileAlone();
}

// The sink is never called here, so the replacement cannot depend on a first chunk arriving.
TEST_F(DownloadFailureTest, AnEmptyBodyStillReplacesTheFile) {
  const Json payload = Download([](client::HttpRequest&) {
    return client::HttpResult(client::HttpResponse{200, "", "", 0});
  });
  EXPECT_EQ(payload["success"], true);
  EXPECT_EQ(payload["file_size"], 0);
  EXPECT_EQ(fs::file_size(temp_ / "doc.pdf"), 0u);
}

}  // namespace
}  // namespace tarnwick::tools
