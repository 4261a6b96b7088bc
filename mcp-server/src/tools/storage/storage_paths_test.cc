/*
 * Runs the name rule, both resolvers, content-type guessing and the containment check through
 * tables of inputs with their expected answers. The resolver tests share a fixture that builds a
 * real directory tree with links leading inside, outside and nowhere, then points
 * TARNWICK_TEMP_DIR at it, so names meet the real file system. Messages are mostly compared whole,
 * so a change of wording in the resolvers fails here. Some tests set the variable again halfway,
 * and each resolver call after that works in the new directory.
 */
#include "tools/storage/storage_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>

#include "scoped_env.h"
#include "scoped_temp_dir.h"

namespace tarnwick::tools {
namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A scratch root holding the temp directory, a place outside it, a sibling
// whose name merely begins with the temp directory's name, and links between
// them. TARNWICK_TEMP_DIR points at the temp directory for the test's length.
class TempDirTest : public ::testing::Test {
 protected:
  // The tree comes before the variable, so the first resolver call already finds it complete.
  // Creating temp/sub also creates temp itself.
  void SetUp() override {
    root_ = dir_.path();
    temp_ = root_ / "temp";
    outside_ = root_ / "outside";
    fs::create_directories(temp_ / "sub");
    fs::create_directories(outside_);
    fs::create_directories(root_ / "temp-evil");
    Touch(temp_ / "real.txt", "inside!");
    Touch(outside_ / "secret.txt", "secret");
    Touch(root_ / "temp-evil" / "f.txt", "evil");
    // An empty regular file, for cases that need a non-directory where a directory is expected.
    Touch(temp_ / "plain", "");
    // The first argument is the target and the second is the link to be made.
    fs::create_directory_symlink(outside_, temp_ / "out_link");
    fs::create_directory_symlink(temp_ / "sub", temp_ / "in_link_dir");
    fs::create_directory_symlink(root_ / "temp-evil", temp_ / "sibling_link");
    fs::create_symlink(outside_ / "secret.txt", temp_ / "file_link_out");
    // A relative target is looked up from the link's own directory, so this reaches temp/real.txt.
    fs::create_symlink("real.txt", temp_ / "file_link_in");
    // Making a link does not require its target to exist. This one leads outside to a file that is
    // missing, and the two resolvers refuse it with different messages.
    fs::create_symlink(outside_ / "nope.txt", temp_ / "dangling");
    temp_env_.emplace("TARNWICK_TEMP_DIR", temp_.string());
  }

  static void Touch(const fs::path& path, const std::string& content) {
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    std::ofstream(path) << content;
  }

  // Declared first so that it is destroyed last, after the environment guard that holds a path
  // inside it.
  tarnwick::testing::ScopedTempDir dir_{"storage-paths"};
  fs::path root_, temp_, outside_;
  // Optional because its value depends on temp_, which is known only once SetUp runs.
  std::optional<tarnwick::testing::ScopedEnv> temp_env_;
};

TEST(ValidatePathTest, RulesApplyInOrder) {
  struct Case {
    std::string path;
    std::string error;  // empty: valid
  };
  const std::string kEmpty = "Path cannot be empty";
  const std::string kDots = "Path cannot contain '..'";
  const std::string kLeading = "Path should not start with '/' or '\\'";
  // "notes..txt" is refused although none of its components is "..", so the dots are looked for
  // anywhere in the text. Doubled slashes, a leading "./" and a drive-like "C:" all pass.
  const Case cases[] = {
      {"", kEmpty},          {"   ", kEmpty},
      {"\t\r\n", kEmpty},    {"\xE3\x80\x80", kEmpty},  // U+3000, an ideographic space
      {"a/../b.txt", kDots}, {"notes..txt", kDots},
      {"/a/../b", kDots},  // ".." is tested before the leading character
      {"/etc/x", kLeading},  {"\\x", kLeading},
      {" /x", ""},  // the leading test looks at the untrimmed text
      {"a//b", ""},          {"./x", ""},
      {"C:x", ""},           {"data/result.csv", ""},
  };
  for (const auto& c : cases) {
    auto result = validate_path(c.path);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(result.has_value()) << c.path << " -> " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.path;
      EXPECT_EQ(result.error(), c.error) << c.path;
    }
  }
  // The message holds exactly one backslash.
  EXPECT_EQ(std::count(kLeading.begin(), kLeading.end(), '\\'), 1);
}

// The cases share one temp directory, and accepted names create their missing parents in it. The
// file itself is not created here; only the path comes back.
TEST_F(TempDirTest, OutputResolverCases) {
  struct Case {
    std::string name;
    std::string expected;  // a path relative to temp_ on success, else the whole message
    bool ok;
  };
  const std::string kUnsafe = "안전하지 않은 파일 경로: ";
  // "sibling_link" leads to temp-evil, which would pass a plain text-prefix comparison with temp.
  // "dangling" is refused for where its target would be, even though nothing exists there. The NUL
  // case passes a length of 3 because a string built from the bare literal would stop at "a".
  const Case cases[] = {
      {"report.pdf", "report.pdf", true},
      {"data/2024/result.csv", "data/2024/result.csv", true},
      {" /x.txt", " /x.txt", true},
      {"in_link_dir/x.txt", "in_link_dir/x.txt", true},  // inside -> inside: kept uncanonicalised
      {"file_link_in", "file_link_in", true},
      {"out_link/x.txt", kUnsafe + "out_link/x.txt", false},
      {"out_link/new/deeper.txt", kUnsafe + "out_link/new/deeper.txt", false},
      {"sibling_link/x.txt", kUnsafe + "sibling_link/x.txt", false},
      {"file_link_out", kUnsafe + "file_link_out", false},
      {"dangling", kUnsafe + "dangling", false},
      {"../x", "Invalid filename: Path cannot contain '..'", false},
      {"  ", "Invalid filename: Path cannot be empty", false},
      {"/abs", "Invalid filename: Path should not start with '/' or '\\'", false},
      {std::string("a\0b", 3), "Invalid filename: Path cannot contain NUL characters", false},
  };
  for (const auto& c : cases) {
    auto result = resolve_temp_output_path(c.name);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << c.name << " -> " << result.error();
      EXPECT_EQ(*result, (temp_ / c.expected).string()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name << " -> " << *result;
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_directory(temp_ / "data" / "2024"));
  // A directory named with a single space shows that " /x.txt" was used untrimmed.
  EXPECT_TRUE(fs::is_directory(temp_ / " "));
  // Refused names made nothing outside.
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(outside_ / "nope.txt"));
}

// The first case puts a regular file where the name's parent should be, and the second puts one
// above the temp directory itself. The differing prefixes tell which of the two could not be
// created.
TEST_F(TempDirTest, OutputResolverReportsFileSystemFailures) {
  auto under_file = resolve_temp_output_path("plain/x.txt");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_THAT(under_file.error(), StartsWith("Failed to create parent path: "));
  EXPECT_THAT(under_file.error(), HasSubstr("(errno "));

  setenv("TARNWICK_TEMP_DIR", (temp_ / "plain" / "t").c_str(), 1);
  auto bad_dir = resolve_temp_output_path("x.txt");
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_EQ(bad_dir.error(), "Failed to prepare temp directory: Not a directory (errno 20)");
}

// Each setenv below takes effect on the next call, which would fail if the directory were cached.
TEST_F(TempDirTest, TempDirIsReadAtEveryUseAndMayBeALink) {
  const fs::path link = root_ / "temp_link";
  fs::create_directory_symlink(temp_, link);
  setenv("TARNWICK_TEMP_DIR", link.c_str(), 1);
  auto through_link = ResolveOutputTarget("x.txt");
  ASSERT_TRUE(through_link.has_value()) << through_link.error();
  // The joined path keeps the directory as configured; the checks use its real place.
  EXPECT_EQ(through_link->path, (link / "x.txt").string());
  EXPECT_EQ(through_link->canonical_temp_dir, fs::canonical(temp_));
  EXPECT_EQ(through_link->canonical_parent, fs::canonical(temp_));
  EXPECT_EQ(through_link->leaf, "x.txt");

  // Neither fresh nor nested exists yet, so the resolver has to create the temp directory with its
  // parents.
  setenv("TARNWICK_TEMP_DIR", (root_ / "fresh" / "nested").c_str(), 1);
  auto fresh = resolve_temp_output_path("y.txt");
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(*fresh, (root_ / "fresh" / "nested" / "y.txt").string());
  EXPECT_TRUE(fs::is_directory(root_ / "fresh" / "nested"));

  // From here on only storage_temp_dir is called. It creates nothing, so the default directory is
  // not touched.
  unsetenv("TARNWICK_TEMP_DIR");
  EXPECT_EQ(storage_temp_dir(), "/tmp/tarnwick-temp-files");
  // The bytes 0xFF and 0xFE cannot occur in valid UTF-8, so the default is used.
  setenv("TARNWICK_TEMP_DIR", "/tmp/\xff\xfe", 1);
  EXPECT_EQ(storage_temp_dir(), "/tmp/tarnwick-temp-files");
  setenv("TARNWICK_TEMP_DIR", " spaced ", 1);
  EXPECT_EQ(storage_temp_dir(), " spaced ");
}

// The resolver accepts such a name and only flags it; DownloadFile::Create then refuses it with
// EISDIR.
TEST_F(TempDirTest, NamesEndingInSeparatorTargetADirectory) {
  auto target = ResolveOutputTarget("dir/");
  ASSERT_TRUE(target.has_value()) << target.error();
  EXPECT_TRUE(target->names_directory);
  // This has to be checked before "dir/file" is resolved, since that call creates dir as a parent.
  EXPECT_FALSE(fs::exists(temp_ / "dir"));
  auto plain = ResolveOutputTarget("dir/file");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->names_directory);
  EXPECT_EQ(plain->leaf, "file");
}

// An upload source must already exist, so "dangling" is reported as not found here, while the
// output resolver calls it unsafe. A directory such as "sub" resolves, and OpenUploadSource turns
// it away later because it is not a regular file.
TEST_F(TempDirTest, InputResolverCases) {
  struct Case {
    std::string name;
    std::string expected;  // canonical path relative to temp_ on success, else the message
    bool ok;
  };
  const std::string kUnsafe = "안전하지 않은 파일 경로: ";
  const Case cases[] = {
      {"real.txt", "real.txt", true},
      {"file_link_in", "real.txt", true},  // a link inside resolves to its target
      {"sub", "sub", true},                // the kind is the upload's business
      {"in_link_dir", "sub", true},
      {"missing.txt", "파일을 찾을 수 없습니다: missing.txt", false},
      {"dangling", "파일을 찾을 수 없습니다: dangling", false},
      {"file_link_out", kUnsafe + "file_link_out", false},
      {"out_link/secret.txt", kUnsafe + "out_link/secret.txt", false},
      {"sibling_link/f.txt", kUnsafe + "sibling_link/f.txt", false},
      {"a/../real.txt", "Invalid filename: Path cannot contain '..'", false},
  };
  for (const auto& c : cases) {
    auto result = resolve_existing_temp_file(c.name);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << c.name << " -> " << result.error();
      // The expected path starts from the canonical temp directory because the scratch root may
      // itself be reached through a link.
      EXPECT_EQ(*result, (fs::canonical(temp_) / c.expected).string()) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name << " -> " << *result;
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
}

// Case is ignored and only the text after the last dot of the last component counts:
// "archive.tar.gz" is looked up as gz, and "dir.pdf/file" has no extension at all. A leading dot,
// as in ".env", does not start an extension.
TEST(GuessContentTypeTest, LastExtensionOfLastComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"REPORT.PDF", "application/pdf"},
      {"photo.JPeG", "image/jpeg"},
      {"a/b/notes.md", "text/markdown"},
      {"x.txt", "text/plain"},
      {"x.csv", "text/csv"},
      {"x.png", "image/png"},
      {"x.jpg", "image/jpeg"},
      {"x.gif", "image/gif"},
      {"x.webp", "image/webp"},
      {"x.json", "application/json"},
      {"x.html", "text/html"},
      {"README", "application/octet-stream"},
      {".env", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"page.htm", "application/octet-stream"},
      {"dir.pdf/file", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(guess_content_type(path), type) << path;
}

// The directory counts as being within itself. "/tmp/t-evil/a" begins with the text "/tmp/t" but
// differs in its second component, so it is outside.
TEST(IsWithinDirTest, ComparesWholeComponents) {
  EXPECT_TRUE(IsWithinDir("/tmp/t", "/tmp/t"));
  EXPECT_TRUE(IsWithinDir("/tmp/t/a/b", "/tmp/t"));
  EXPECT_FALSE(IsWithinDir("/tmp/t-evil/a", "/tmp/t"));
  EXPECT_FALSE(IsWithinDir("/tmp", "/tmp/t"));
  EXPECT_TRUE(IsWithinDir("/anything", "/"));
}

}  // namespace
}  // namespace tarnwick::tools
