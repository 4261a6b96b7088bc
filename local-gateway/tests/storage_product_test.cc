// The seven storage tools through the MCP server against a local gateway:
// what goes up comes back byte for byte, listings and searches see what is
// stored, and deletions remove exactly what they name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "file_contents.h"
#include "product_fixture.h"

namespace tarnwick::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Gives repeat * 256 bytes, so 4000 rounds make 1,024,000. The run holds NUL, CR, LF and bytes
// that are not valid UTF-8, which any text handling on the way would damage.
std::string AllByteValues(std::size_t repeat) {
  std::string bytes;
  for (std::size_t r = 0; r < repeat; ++r) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  }
  return bytes;
}

// Keeps the order of the answer, so a caller can check sorting with ElementsAre or ignore it with
// UnorderedElementsAre.
std::vector<std::string> Keys(const Json& objects) {
  std::vector<std::string> keys;
  for (const auto& o : objects) keys.push_back(o["key"].get<std::string>());
  return keys;
}

class StorageProductTest : public LocalProductTest {
 protected:
  // The tool reads its source from the agent temp directory, so the content is written there
  // first. A failed ASSERT leaves only this helper; the calling test is marked as failed but runs
  // on.
  void Upload(const std::string& filename, const std::string& key, const std::string& content) {
    WriteFile(temp_ / filename, content);
    const Json up = Call("upload_object", {{"filename", filename}, {"object_key", key}});
    ASSERT_TRUE(up["success"]) << up;
  }
};

TEST_F(StorageProductTest, UploadListSearchInfoAndDownloadRoundTrip) {
  const std::string report = AllByteValues(4000);  // ~1 MiB, every byte value
  Upload("report.bin", "docs/report.bin", report);
  Upload("notes.md", "docs/Notes.MD", "# notes\n");
  Upload("x.txt", "other/x.txt", "x");

  const Json list = Call("list_objects", Json::object());
  ASSERT_TRUE(list["success"]) << list;
  // The report was uploaded first yet comes second, so the listing is ordered by key. The checks
  // on index 1 below rely on that order.
  EXPECT_THAT(Keys(list["objects"]),
              ElementsAre("docs/Notes.MD", "docs/report.bin", "other/x.txt"));
  EXPECT_EQ(list["objects"][1]["size"], report.size());
  EXPECT_EQ(list["objects"][1]["name"], "report.bin");
  EXPECT_THAT(list["objects"][1]["last_modified"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));

  // Patterns become prefix, extension (any case) and name filters on the gateway.
  struct Case {
    std::string pattern;
    std::vector<std::string> keys;
  };
  // REP* finds docs/report.bin, so a pattern without a folder is held against the object's name
  // alone, in any case. A pattern that matches nothing is still a success, with an empty list.
  for (const Case& c : std::vector<Case>{{"docs/*.bin", {"docs/report.bin"}},
                                         {"*.md", {"docs/Notes.MD"}},
                                         {"REP*", {"docs/report.bin"}},
                                         {"docs/*", {"docs/Notes.MD", "docs/report.bin"}},
                                         {"*.pdf", {}}}) {
    const Json found = Call("search_objects", {{"pattern", c.pattern}});
    ASSERT_TRUE(found["success"]) << found;
    EXPECT_EQ(Keys(found["matches"]), c.keys) << c.pattern;
  }

  // The bare name x.txt is enough to find other/x.txt; the answer carries the full key.
  const Json info = Call("get_object_info", {{"object_key", "x.txt"}});
  ASSERT_TRUE(info["success"]) << info;
  EXPECT_EQ(info["metadata"]["key"], "other/x.txt");
  EXPECT_EQ(info["metadata"]["size"], 1);

  // Nothing here creates back/, so the download has to make the folder itself.
  const Json down =
      Call("download_object", {{"object_key", "docs/report.bin"}, {"filename", "back/r.bin"}});
  ASSERT_TRUE(down["success"]) << down;
  EXPECT_EQ(down["file_size"], report.size());
  EXPECT_EQ(ReadFile(temp_ / "back" / "r.bin"), report);
}

TEST_F(StorageProductTest, UploadReplacesAnObjectWhole) {
  // The long content goes first on purpose. If the second upload wrote over the old bytes in
  // place, the download would be "short" followed by 99,995 leftover letters.
  Upload("a.txt", "same.txt", std::string(100000, 'a'));
  Upload("b.txt", "same.txt", "short");
  const Json down = Call("download_object", {{"object_key", "same.txt"}, {"filename", "c.txt"}});
  ASSERT_TRUE(down["success"]) << down;
  EXPECT_EQ(ReadFile(temp_ / "c.txt"), "short");
}

TEST_F(StorageProductTest, EmptyObjectRoundTrip) {
  Upload("empty.txt", "e/empty.txt", "");
  const Json down =
      Call("download_object", {{"object_key", "e/empty.txt"}, {"filename", "e2.txt"}});
  ASSERT_TRUE(down["success"]) << down;
  EXPECT_EQ(down["file_size"], 0);
  // A reported size of 0 does not show that a file was written, so its existence is checked
  // separately.
  EXPECT_TRUE(std::filesystem::exists(temp_ / "e2.txt"));
}

TEST_F(StorageProductTest, DeleteOneThenBulkByKeysAndPrefix) {
  // One local file is rewritten for each key, with the key as its content. logsbook.txt begins
  // with the letters of logs but lies outside the prefix logs/, so it must be named to be deleted.
  for (const char* key : {"keep/a.txt", "logs/1.log", "logs/deep/2.log", "logsbook.txt", "one.txt"})
    Upload("f.txt", key, key);

  const Json one = Call("delete_object", {{"object_key", "one.txt"}});
  EXPECT_TRUE(one["success"]) << one;
  // Deleting the same key twice is an error the second time, not a silent success.
  const Json again = Call("delete_object", {{"object_key", "one.txt"}});
  EXPECT_EQ(again["error"], "객체를 찾을 수 없습니다: one.txt");

  const Json bulk = Call("delete_objects",
                         {{"object_keys", {"logsbook.txt", "missing.txt"}}, {"path", {"logs/"}}});
  // One missing key does not fail the whole call; it is only listed in failed_keys.
  ASSERT_TRUE(bulk["success"]) << bulk;
  EXPECT_THAT(bulk["deleted_keys"].get<std::vector<std::string>>(),
              UnorderedElementsAre("logsbook.txt", "logs/1.log", "logs/deep/2.log"));
  EXPECT_THAT(bulk["failed_keys"].get<std::vector<std::string>>(), ElementsAre("missing.txt"));
  // Three keys were deleted and one failed, so this count is not the sum of the two lists, which
  // would be 4.
  EXPECT_EQ(bulk["requested_count"], 3);

  EXPECT_THAT(Keys(Call("list_objects", Json::object())["objects"]), ElementsAre("keep/a.txt"));
}

TEST_F(StorageProductTest, AFolderEmptiedByDeletesCanBecomeAnObject) {
  // While h/i exists, h is a directory on disk, and no file of that name can take its place. One
  // folder is emptied by the single delete and the other, two levels deep, by the bulk delete, so
  // both paths must remove the folders they empty.
  Upload("f.txt", "h/i", "inner");
  Upload("f.txt", "logs/deep/1.log", "log");
  EXPECT_TRUE(Call("delete_object", {{"object_key", "h/i"}})["success"]);
  EXPECT_TRUE(
      Call("delete_objects", {{"object_keys", Json::array()}, {"path", {"logs/"}}})["success"]);

  Upload("f.txt", "h", "now an object");
  Upload("f.txt", "logs", "now an object");
  EXPECT_THAT(Keys(Call("list_objects", Json::object())["objects"]), ElementsAre("h", "logs"));
  // Entries lists directories as well as files, so an empty logs/deep left behind would show up
  // here.
  EXPECT_EQ(Entries(data_ / "objects"), (std::set<std::string>{"h", "logs"}));
}

TEST_F(StorageProductTest, MissingObjectDownloadReportsNotFound) {
  const Json down = Call("download_object", {{"object_key", "nope/none.txt"}});
  EXPECT_EQ(down["error"], "객체를 찾을 수 없습니다: nope/none.txt");
  // No filename was given, so the check looks for the last part of the key; a failed download must
  // not leave a file there.
  EXPECT_FALSE(std::filesystem::exists(temp_ / "none.txt"));
}

TEST_F(StorageProductTest, ASecondGatewayOnTheSameDataDirectoryTouchesNothing) {
  Upload("kept.txt", "kept/kept.txt", "kept");
  // Stands in for an upload the first gateway is still receiving. A second gateway that cleared
  // incoming/ at its start would delete it.
  WriteFile(data_ / "incoming" / "upload-in-flight", "half an upload");

  // On the first one's port: a second gateway that got past the lock would
  // clear incoming/ and only then fail to bind.
  const GatewayRun second =
      RunGatewayToEnd({"--listen", "127.0.0.1:" + std::to_string(gateway_->port()), "--data-dir",
                       data_.string(), "--api-key", kKey});
  // The run returns only when the second gateway exits by itself, so it has to refuse the
  // directory rather than wait for it.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_THAT(second.err, HasSubstr("Error: the data directory " + data_.string() +
                                    " is in use by another gateway (process " +
                                    std::to_string(gateway_->pid()) + ")"));
  // Empty stdout means that no URL line was printed, so the second gateway never announced itself
  // as ready.
  EXPECT_EQ(second.out, "");

  EXPECT_EQ(ReadFile(data_ / "incoming" / "upload-in-flight"), "half an upload");
  EXPECT_EQ(Entries(data_ / "objects"), (std::set<std::string>{"kept", "kept/kept.txt"}));
  // The first gateway must still serve its objects after the refused start.
  const Json down = Call("download_object", {{"object_key", "kept/kept.txt"}, {"filename", "k"}});
  ASSERT_TRUE(down["success"]) << down;
  EXPECT_EQ(ReadFile(temp_ / "k"), "kept");
}

}  // namespace
}  // namespace tarnwick::testing
