/*
 * Runs real downloads and uploads on files in a scratch directory that TARNWICK_TEMP_DIR points
 * to. Names are resolved first, and the resolved target or source then goes to
 * DownloadFile::Create or OpenUploadSource, so a test can change the directory tree between the
 * two steps. The checks look at error texts, at file contents and at the directory listing, where
 * a leftover temporary file would show up.
 */
#include "tools/storage/storage_transfer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "file_contents.h"
#include "scoped_env.h"
#include "scoped_temp_dir.h"

namespace tarnwick::tools {
namespace {

namespace fs = std::filesystem;

using ::tarnwick::testing::ReadFile;
using ::tarnwick::testing::WriteFile;

// The temp directory sits one level below root_, which leaves room beside it for a directory that
// counts as outside. Members are destroyed in reverse order, so temp_env_ goes before the
// directory its value names.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    temp_ = root_ / "temp";
    fs::create_directories(temp_);
    // Must happen before a test body resolves a name. The optional delays construction until the
    // path is known.
    temp_env_.emplace("TARNWICK_TEMP_DIR", temp_.string());
  }

  // Entries of the directory, so a test can see that no temporary file stayed.
  static std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no guaranteed order, so the names are sorted to compare equal with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Resolves and creates in one step. It uses EXPECT because gtest's ASSERT macros cannot be used
  // in a function that returns a value; callers therefore assert on the returned pointer, which is
  // null when Create failed.
  std::shared_ptr<DownloadFile> Start(const std::string& name) {
    auto target = ResolveOutputTarget(name);
    EXPECT_TRUE(target.has_value()) << target.error();
    auto file = DownloadFile::Create(*target, name);
    EXPECT_TRUE(file.has_value()) << file.error();
    return file ? *file : nullptr;
  }

  tarnwick::testing::ScopedTempDir dir_{"storage-transfer"};
  fs::path root_, temp_;
  std::optional<tarnwick::testing::ScopedEnv> temp_env_;
};

TEST_F(TransferTest, CommitReplacesTheEarlierFileAndKeepsItsMode) {
  WriteFile(temp_ / "f.txt", "old content that is longer");
  ::chmod((temp_ / "f.txt").c_str(), 0640);
  auto file = Start("f.txt");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("new "));
  ASSERT_TRUE(file->Write("bytes"));
  // Nothing visible under the target name until the commit.
  EXPECT_EQ(ReadFile(temp_ / "f.txt"), "old content that is longer");
  // The earlier f.txt plus the temporary file that is still being filled.
  EXPECT_EQ(Entries(temp_).size(), 2u);
  ASSERT_TRUE(file->Commit().has_value());
  EXPECT_EQ(ReadFile(temp_ / "f.txt"), "new bytes");
  // "new " has 4 bytes and "bytes" has 5; the count stays readable after the commit.
  EXPECT_EQ(file->bytes_written(), 9u);
  // These three bits are the 0640 set on the earlier file, carried over to its replacement.
  EXPECT_EQ(fs::status(temp_ / "f.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Destroying a committed file must leave the renamed result in place.
  file.reset();
  EXPECT_EQ(Entries(temp_), std::vector<std::string>{"f.txt"});
}

TEST_F(TransferTest, AbandonedDownloadLeavesNoTraceAndRefusesLateWrites) {
  WriteFile(temp_ / "keep.txt", "earlier");
  auto file = Start("keep.txt");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("partial"));
  file->Abandon();
  // The object outlives Abandon, so both later calls must report failure instead of touching the
  // disk.
  EXPECT_FALSE(file->Write("late chunk"));
  EXPECT_FALSE(file->Commit().has_value());
  EXPECT_EQ(ReadFile(temp_ / "keep.txt"), "earlier");
  EXPECT_EQ(Entries(temp_), std::vector<std::string>{"keep.txt"});

  // Dropping the last reference without a commit cleans up too.
  auto dropped = Start("new.txt");
  ASSERT_TRUE(dropped);
  dropped.reset();
  EXPECT_EQ(Entries(temp_), std::vector<std::string>{"keep.txt"});
}

TEST_F(TransferTest, LinksAreReplacedNotWrittenThrough) {
  WriteFile(temp_ / "target.txt", "target stays");
  // The link text is relative, so it leads to target.txt in the same directory. Writing through
  // the link would change that file, while a rename replaces only the link.
  fs::create_symlink("target.txt", temp_ / "link.txt");
  auto file = Start("link.txt");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("fresh"));
  ASSERT_TRUE(file->Commit().has_value());
  EXPECT_FALSE(fs::is_symlink(temp_ / "link.txt"));
  EXPECT_EQ(ReadFile(temp_ / "link.txt"), "fresh");
  EXPECT_EQ(ReadFile(temp_ / "target.txt"), "target stays");
}

TEST_F(TransferTest, DirectoryTargetsFailAsWrites) {
  // Resolution accepts the trailing slash, and the refusal comes only from Create.
  auto trailing = ResolveOutputTarget("dir/");
  ASSERT_TRUE(trailing.has_value());
  auto refused = DownloadFile::Create(*trailing, "dir/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to write downloaded file: Is a directory (errno 21)");

  fs::create_directories(temp_ / "existing" / "inner");
  // Create succeeds here because the temporary file goes into the parent directory. The clash with
  // the existing directory appears only at the rename in Commit.
  auto file = Start("existing");
  ASSERT_TRUE(file);
  auto committed = file->Commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(), "Is a directory (errno 21)");
  EXPECT_TRUE(fs::is_directory(temp_ / "existing" / "inner"));
  // The failed commit has also removed its temporary file.
  EXPECT_EQ(Entries(temp_), std::vector<std::string>{"existing"});
}

TEST_F(TransferTest, DirectorySwappedForAnOutsideLinkAfterResolutionIsRefused) {
  fs::create_directories(temp_ / "a" / "b");
  // The outside tree has its own "b", so a/b still opens through the link. Without it the test
  // would meet a missing directory and not reach the containment check.
  fs::create_directories(root_ / "outside" / "b");
  auto target = ResolveOutputTarget("a/b/x.txt");
  ASSERT_TRUE(target.has_value());
  // Between the check and the write, an ancestor becomes a link outside.
  fs::remove_all(temp_ / "a");
  fs::create_directory_symlink(root_ / "outside", temp_ / "a");
  auto file = DownloadFile::Create(*target, "a/b/x.txt");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "안전하지 않은 파일 경로: a/b/x.txt");
  // The refusal must come before a temporary file is created in the outside directory.
  EXPECT_TRUE(fs::is_empty(root_ / "outside" / "b"));
}

TEST_F(TransferTest, UploadSourceComesFromTheOpenDescriptor) {
  WriteFile(temp_ / "Report.PDF", "0123456789");
  auto source = ResolveInputSource("Report.PDF");
  ASSERT_TRUE(source.has_value());
  auto opened = OpenUploadSource(*source, "Report.PDF");
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->size, 10u);
  EXPECT_EQ(opened->file_name, "Report.PDF");
  EXPECT_EQ(opened->content_type, "application/pdf");
  // Replacing the name after the open does not change what is sent.
  WriteFile(temp_ / "swap", "something else entirely");
  // The rename points the name at another file, while the open descriptor keeps the first one. The
  // buffer is larger than 10 bytes, so reading the longer replacement would also give a different
  // count.
  fs::rename(temp_ / "swap", temp_ / "Report.PDF");
  char buffer[16] = {};
  EXPECT_EQ(::read(opened->fd.get(), buffer, sizeof buffer), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");
}

// Both names resolve without error, so it is OpenUploadSource that turns them down, with the same
// message for a directory and a FIFO.
TEST_F(TransferTest, UploadSourceRefusesWhatIsNotARegularFile) {
  fs::create_directories(temp_ / "adir");
  ASSERT_EQ(::mkfifo((temp_ / "pipe").c_str(), 0600), 0);
  for (const std::string name : {"adir", "pipe"}) {
    auto source = ResolveInputSource(name);
    ASSERT_TRUE(source.has_value()) << name;
    // A FIFO without a writer must not block the open.
    auto opened = OpenUploadSource(*source, name);
    ASSERT_FALSE(opened.has_value()) << name;
    EXPECT_EQ(opened.error(), "파일을 찾을 수 없습니다: " + name);
  }
}

TEST_F(TransferTest, UploadPartNameFallsBackForNonUtf8Names) {
  // The byte 0xFF cannot occur in valid UTF-8. Only the part name falls back; the content type
  // still follows the .txt extension.
  const std::string odd = "bad\xff.txt";
  WriteFile(temp_ / odd, "x");
  auto source = ResolveInputSource(odd);
  ASSERT_TRUE(source.has_value());
  auto opened = OpenUploadSource(*source, odd);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->file_name, "file");
  EXPECT_EQ(opened->content_type, "text/plain");
}

}  // namespace
}  // namespace tarnwick::tools
