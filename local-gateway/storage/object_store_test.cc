/*
 * Runs the object store against a real temporary directory and checks each outcome through the
 * store's own calls and on the disk behind them. Put and Get carry most tests: one goes through
 * BeginUpload, Write and Commit, the other through OpenForRead and ReadAt. Keys shows what List
 * reports, while Entries walks objects/ directly and so also shows folders, which List leaves out.
 * The key rules are tested on their own, without a store.
 */
#include "object_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file_contents.h"
#include "scoped_temp_dir.h"

namespace tarnwick::local_gateway {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ReadFile;
using testing::WriteFile;

TEST(CheckObjectKeyTest, RefusesWhatAFileCannotCarryOrThatLeaves) {
  struct Case {
    std::string key;
    std::string error;  // empty: valid
  };
  // Where a key breaks several rules, the expected text fixes which one is reported: 1025 letters
  // are also one overlong segment, yet the total length must be named. The NUL case passes its
  // length of 3, since a plain literal would end at the NUL and become the valid key "a".
  const std::vector<Case> cases = {
      {"a.txt", ""},
      {"deep/er/file name (1).pdf", ""},
      {" leading-space", ""},
      {"", "Path cannot be empty"},
      {" \t", "Path cannot be empty"},
      {"a/../b", "Path cannot contain '..'"},
      {"/etc/passwd", "Path should not start with '/' or '\\'"},
      {"\\x", "Path should not start with '/' or '\\'"},
      {std::string("a\0b", 3), "Path cannot contain NUL characters"},
      {"a//b", "Path cannot have an empty segment (a doubled or trailing '/')"},
      {"dir/", "Path cannot have an empty segment (a doubled or trailing '/')"},
      {"./a", "Path cannot have a '.' segment"},
      {"a/./b", "Path cannot have a '.' segment"},
      {std::string(256, 'n'), "Path segment is longer than 255 bytes"},
      {std::string(1025, 'n'), "Path is longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    const auto result = CheckObjectKey(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.key;
    } else {
      // Has to be fatal: error() may only be read when the result holds no value.
      ASSERT_FALSE(result) << c.key;
      EXPECT_EQ(result.error(), c.error) << c.key;
    }
  }
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two siblings under one temporary directory: the store gets data_, and outside_ holds the
    // file that the link tests expect to stay unread and unchanged.
    data_ = dir_.path() / "data";
    outside_ = dir_.path() / "outside";
    WriteFile(outside_ / "secret.txt", "secret");
    auto store = ObjectStore::Open(data_);
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use store_
    // without a null check.
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(*store);
  }

  // A failed ASSERT here returns from Put only; the calling test carries on and will usually fail
  // again at its next check.
  void Put(const std::string& key, const std::string& content) {
    auto upload = store_->BeginUpload();
    ASSERT_TRUE(upload);
    ASSERT_TRUE((*upload)->Write(content.data(), content.size()));
    auto stored = store_->Commit(**upload, key);
    ASSERT_TRUE(stored) << stored.error().message;
  }
  // An error comes back as its message in angle brackets, so a single string comparison covers
  // both outcomes: a missing "x" gives "<x>". The size check is an EXPECT because ASSERT macros
  // cannot be used in a function that returns a value.
  std::string Get(const std::string& key) {
    auto reader = store_->OpenForRead(key);
    if (!reader) return "<" + reader.error().message + ">";
    std::string out((*reader)->size(), '\0');
    EXPECT_EQ((*reader)->ReadAt(0, out.data(), out.size()), static_cast<long>(out.size()));
    return out;
  }
  // Keeps the order List gave, so comparisons against the result check the sorting as well.
  std::vector<std::string> Keys(const ListFilter& filter = {}) {
    std::vector<std::string> keys;
    const auto listed = store_->List(filter);
    EXPECT_TRUE(listed);
    if (listed) {
      for (const auto& o : *listed) keys.push_back(o.key);
    }
    return keys;
  }

  // Every entry under objects/, folders included, relative to it.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(data_ / "objects")) {
      names.push_back(e.path().lexically_relative(data_ / "objects").string());
    }
    // Directory iteration has no fixed order, so the names are sorted to make them comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before store_ and so destroyed after it: the store closes its descriptors while the
  // directory object still exists.
  testing::ScopedTempDir dir_{"object-store"};
  fs::path data_, outside_;
  std::unique_ptr<ObjectStore> store_;
};

TEST_F(ObjectStoreTest, FiltersByPrefixExtensionAndNamePart) {
  for (const char* key : {"docs/Report.PDF", "docs/report.txt", "docs/sub/x.pdf", "docsx/a.pdf",
                          "top.pdf", "docs/.env", "docs/archive.tar.gz"}) {
    Put(key, key);
  }
  struct Case {
    ListFilter filter;
    std::vector<std::string> keys;
  };
  // Keys sort by byte value: '.' comes before 'R', and 'R' before 'a', which puts docs/.env and
  // docs/Report.PDF ahead of docs/archive.tar.gz. Filters combine with "and": in the last case the
  // prefix leaves five keys, the extension two of them, and the name part only docs/sub/x.pdf.
  const std::vector<Case> cases = {
      {{},
       {"docs/.env", "docs/Report.PDF", "docs/archive.tar.gz", "docs/report.txt", "docs/sub/x.pdf",
        "docsx/a.pdf", "top.pdf"}},
      {{.prefix = "docs/"},
       {"docs/.env", "docs/Report.PDF", "docs/archive.tar.gz", "docs/report.txt",
        "docs/sub/x.pdf"}},
      {{.extension = "pdf"}, {"docs/Report.PDF", "docs/sub/x.pdf", "docsx/a.pdf", "top.pdf"}},
      {{.extension = "env"}, {}},  // a leading dot is no extension
      {{.extension = "gz"}, {"docs/archive.tar.gz"}},
      {{.name_part = "REPORT"}, {"docs/Report.PDF", "docs/report.txt"}},
      {{.name_part = "docs"}, {}},  // the last component only
      {{.prefix = "docs/", .extension = "PDF", .name_part = "x"}, {"docs/sub/x.pdf"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Keys(c.filter), c.keys) << c.filter.prefix << "|" << c.filter.extension.value_or("")
                                      << "|" << c.filter.name_part.value_or("");
  }
}

TEST_F(ObjectStoreTest, LinksAreNeverFollowedOutOfTheDirectory) {
  // Both links point at targets that exist, so following either one would succeed and show up in
  // the checks below.
  fs::create_directory_symlink(outside_, data_ / "objects" / "dirlink");
  fs::create_symlink(outside_ / "secret.txt", data_ / "objects" / "filelink.txt");
  Put("real.txt", "real");

  EXPECT_THAT(Keys(), ElementsAre("real.txt"));  // links are not objects
  EXPECT_EQ(Get("dirlink/secret.txt"), "<dirlink/secret.txt>");
  EXPECT_EQ(Get("filelink.txt"), "<filelink.txt>");
  EXPECT_EQ(store_->OpenForRead("filelink.txt").error().kind, StoreError::Kind::kNotFound);

  // Writing through a directory link is refused; nothing appears outside.
  auto upload = store_->BeginUpload();
  ASSERT_TRUE(upload);
  ASSERT_TRUE((*upload)->Write("x", 1));
  auto stored = store_->Commit(**upload, "dirlink/new.txt");
  ASSERT_FALSE(stored);
  // A link on the way is kInvalidKey, unlike an ordinary object on the way, which is kConflict.
  EXPECT_EQ(stored.error().kind, StoreError::Kind::kInvalidKey);
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));

  // Deleting through or at a link removes nothing outside.
  EXPECT_FALSE(store_->Delete("dirlink/secret.txt"));
  EXPECT_FALSE(store_->Delete("filelink.txt"));
  EXPECT_EQ(ReadFile(outside_ / "secret.txt"), "secret");

  // An upload onto a link's name replaces the link itself, not its target.
  Put("filelink.txt", "replaced");
  EXPECT_EQ(Get("filelink.txt"), "replaced");
  EXPECT_EQ(ReadFile(outside_ / "secret.txt"), "secret");
}

TEST_F(ObjectStoreTest, UploadsAppearOnlyWhenCommittedAndLeaveNothingBehind) {
  {
    // The inner scope ends the upload's life without a Commit, so its destructor has to remove the
    // temporary file before incoming/ is inspected.
    auto upload = store_->BeginUpload();
    ASSERT_TRUE(upload);
    ASSERT_TRUE((*upload)->Write("partial", 7));
    EXPECT_THAT(Keys(), IsEmpty());
  }  // dropped without a commit
  EXPECT_TRUE(fs::is_empty(data_ / "incoming"));
  EXPECT_THAT(Keys(), IsEmpty());

  Put("a/b/c.txt", "1");
  auto upload = store_->BeginUpload();
  ASSERT_TRUE(upload);
  // A key that needs an existing object to be a folder, and one that names a folder.
  auto under_object = store_->Commit(**upload, "a/b/c.txt/d");
  ASSERT_FALSE(under_object);
  EXPECT_EQ(under_object.error().kind, StoreError::Kind::kConflict);
  auto onto_folder = store_->Commit(**upload, "a/b");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().kind, StoreError::Kind::kConflict);
  // Both commits failed, so the upload still counts as uncommitted; destroying it here must clear
  // its file.
  upload->reset();
  EXPECT_TRUE(fs::is_empty(data_ / "incoming"));
  EXPECT_EQ(Get("a/b/c.txt"), "1");
}

TEST_F(ObjectStoreTest, LeftoversOfAnEarlierRunAreClearedOnOpen) {
  // SetUp has already opened the store once, so only the second Open can clear a file planted now.
  WriteFile(data_ / "incoming" / "upload-stale", "half");
  store_.reset();
  auto reopened = ObjectStore::Open(data_);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(fs::is_empty(data_ / "incoming"));
}

TEST_F(ObjectStoreTest, BulkDeleteReportsMissingKeysAsFailed) {
  // "logsbook" begins with "logs" but not with "logs/", so it must survive. The named key is
  // reported before the prefix matches.
  for (const char* key : {"logs/1", "logs/2/3", "logsbook", "keep"}) Put(key, key);
  const auto result = store_->DeleteMany({"keep", "absent"}, {"logs/"});
  EXPECT_THAT(result.deleted_keys, ElementsAre("keep", "logs/1", "logs/2/3"));
  EXPECT_THAT(result.failed_keys, ElementsAre("absent"));
  EXPECT_THAT(Keys(), ElementsAre("logsbook"));
  EXPECT_THAT(Entries(), ElementsAre("logsbook"));  // no empty logs/ left to block a key
}

TEST_F(ObjectStoreTest, DeletesRemoveTheFoldersTheyEmptyButNeverObjectsItself) {
  // Deleting a/b/c/d empties a/b/c and then a/b, but the climb stops at a, which still holds keep.
  // Deleting h/i removes h as well.
  for (const char* key : {"h/i", "a/b/c/d", "a/keep"}) Put(key, key);
  ASSERT_TRUE(store_->Delete("h/i"));
  ASSERT_TRUE(store_->Delete("a/b/c/d"));
  EXPECT_THAT(Entries(), ElementsAre("a", "a/keep"));

  // The freed names can be objects now.
  Put("h", "file where a folder was");
  Put("a/b", "file where a folder was");
  EXPECT_THAT(Keys(), ElementsAre("a/b", "a/keep", "h"));

  for (const char* key : {"a/b", "a/keep", "h"}) ASSERT_TRUE(store_->Delete(key));
  EXPECT_THAT(Entries(), IsEmpty());
  EXPECT_TRUE(fs::is_directory(data_ / "objects"));
}

// Empty folders may be there all the same: left by an older gateway, by a
// crash between a delete and its clean-up, or made by hand.
TEST_F(ObjectStoreTest, AnUploadReplacesAnEmptyFolderButNotOneThatHoldsAnything) {
  // Made directly on the disk, because the store's own deletes remove the folders they empty.
  fs::create_directories(data_ / "objects" / "empty");
  fs::create_directories(data_ / "objects" / "outer" / "inner");
  Put("empty", "now a file");
  Put("outer/inner", "now a file");
  EXPECT_THAT(Keys(), ElementsAre("empty", "outer/inner"));

  auto upload = store_->BeginUpload();
  ASSERT_TRUE(upload);
  // outer now holds the file inner, so unlike the two folders above it cannot be replaced.
  const auto onto_outer = store_->Commit(**upload, "outer");
  ASSERT_FALSE(onto_outer);
  EXPECT_EQ(onto_outer.error().kind, StoreError::Kind::kConflict);
  EXPECT_EQ(Get("outer/inner"), "now a file");
}

// A delete that empties a folder and an upload into the same folder, many
// times over: whichever way they interleave, every upload must land. An
// upload that finds its folder removed after it made or found it creates it
// again. Without that retry about one round in a hundred failed here.
TEST_F(ObjectStoreTest, UploadsIntoAFolderThatDeletesKeepEmptyingAllLand) {
  constexpr int kRounds = 400;
  // Each thread works on its own key, so a failed delete is as much an error as a failed upload.
  // Errors are gathered in a vector per thread, which needs no lock, and are checked after the
  // join.
  auto churn = [this](const std::string& key, std::vector<std::string>& errors) {
    for (int i = 0; i < kRounds; ++i) {
      auto upload = store_->BeginUpload();
      if (!upload) {
        errors.push_back(upload.error().message);
        continue;
      }
      if (auto stored = store_->Commit(**upload, key); !stored) {
        errors.push_back(key + ": " + stored.error().message);
        continue;
      }
      if (auto deleted = store_->Delete(key); !deleted) {
        errors.push_back(key + " delete: " + deleted.error().message);
      }
    }
  };
  std::vector<std::string> errors_a, errors_b;
  // The keys share only the folder shared/, so one thread's delete can remove it while the other
  // is committing; shared/deeper adds a second level to lose.
  std::thread other([&] { churn("shared/a", errors_a); });
  churn("shared/deeper/b", errors_b);
  other.join();
  EXPECT_THAT(errors_a, IsEmpty());
  EXPECT_THAT(errors_b, IsEmpty());
  // Each thread's last successful round ends in a delete, so whichever finishes last must take
  // shared/ with it.
  EXPECT_THAT(Entries(), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::local_gateway
