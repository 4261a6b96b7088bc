/*
 * Checks the parser on text held in strings and the loader on real files and the real process
 * environment. The loader tests share a fixture that builds a scratch directory for each test and
 * clears the test variables before and after it. This clearing matters because LoadDotEnv keeps
 * variables that are already set, so a leftover would hide what the next test loads.
 */
#include "config/dot_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tarnwick::config {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(DotEnvParseTest, ReadsTheUsualForms) {
  // The escapes are those of C++: `\\n` here is a backslash and an n in the parsed text. The last
  // line has no line end, which must not cost its entry.
  const std::string content =
      "\xEF\xBB\xBF# a comment\n"
      "\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "  SPACED  =   padded value   \n"
      "COMMENTED=abc # trailing comment\n"
      "HASH=abc#not-a-comment\n"
      "EMPTY=\n"
      "ONLY_COMMENT= # nothing\n"
      "SINGLE='a $HOME \\n # literal' # c\n"
      "DOUBLE=\"line1\\nline2 \\\"q\\\" \\\\ \\$ \\x # kept\"\n"
      "MULTI=\"first\n"
      "second\"\n"
      "CRLF=windows\r\n"
      "URL=https://gw.example/v2?a=b&c=d\n"
      "dotted.name_1=ok";
  EXPECT_THAT(
      ParseDotEnv(content),
      ElementsAre(Pair("PLAIN", "value"), Pair("EXPORTED", "yes"), Pair("SPACED", "padded value"),
                  Pair("COMMENTED", "abc"), Pair("HASH", "abc#not-a-comment"), Pair("EMPTY", ""),
                  Pair("ONLY_COMMENT", ""), Pair("SINGLE", "a $HOME \\n # literal"),
                  Pair("DOUBLE", "line1\nline2 \"q\" \\ $ \\x # kept"),
                  Pair("MULTI", "first\nsecond"), Pair("CRLF", "windows"),
                  Pair("URL", "https://gw.example/v2?a=b&c=d"), Pair("dotted.name_1", "ok")));
}

// `BAD KEY=x` fails because after the name and its blanks the parser wants '=' and finds K;
// exportC passes because no blank follows export.
TEST(DotEnvParseTest, SkipsOnlyTheMalformedLine) {
  const std::string content =
      "A=1\n"
      "no equals sign\n"
      "=novalue\n"
      "1DIGIT=x\n"
      "BAD KEY=x\n"
      "TAIL='quoted' junk\n"
      "OPEN=\"never closed\n"
      "B=2\n"
      "exportC=3\n";
  // The unterminated quote swallows nothing: B on the next line still loads.
  EXPECT_THAT(ParseDotEnv(content),
              ElementsAre(Pair("A", "1"), Pair("B", "2"), Pair("exportC", "3")));
}

// A scratch directory tree removed after the test.
class DotEnvLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char templ[] = "/tmp/tarnwick-dotenv-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    for (const char* name : kNames) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) unsetenv(name);
    std::filesystem::remove_all(root_);
  }
  void Write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of its statement, so the text is written out
    // before the loader opens the file.
    std::ofstream(path) << text;
  }
  static std::optional<std::string> Env(const char* name) {
    const char* value = getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  // A variable that a test loads has to be listed here, or it would stay set for later tests.
  static constexpr const char* kNames[] = {"TARNWICK_DOTENV_T_A", "TARNWICK_DOTENV_T_B",
                                           "TARNWICK_DOTENV_T_C"};
  std::filesystem::path root_;
};

TEST_F(DotEnvLoadTest, UsesNearestParentFileAndNeverOverwrites) {
  Write(root_ / ".env", "TARNWICK_DOTENV_T_C=from-root\n");
  Write(root_ / "project" / ".env",
        "TARNWICK_DOTENV_T_A=from-file\nTARNWICK_DOTENV_T_B=from-file\n");
  // The search starts two levels below the file, in directories that have none of their own.
  std::filesystem::create_directories(root_ / "project" / "sub" / "deeper");
  setenv("TARNWICK_DOTENV_T_B", "already-set", 1);

  EXPECT_EQ(LoadDotEnv((root_ / "project" / "sub" / "deeper").string()),
            (root_ / "project" / ".env").string());

  EXPECT_EQ(Env("TARNWICK_DOTENV_T_A"), "from-file");
  EXPECT_EQ(Env("TARNWICK_DOTENV_T_B"), "already-set");
  // Only the nearest file is read, never one further up as well.
  EXPECT_EQ(Env("TARNWICK_DOTENV_T_C"), std::nullopt);
}

TEST_F(DotEnvLoadTest, MissingOrUnusableFilesAreSilentlyIgnored) {
  // A directory named .env is not a file; the search goes on upwards.
  std::filesystem::create_directories(root_ / "a" / ".env");
  Write(root_ / ".env", "TARNWICK_DOTENV_T_A=up\n");
  LoadDotEnv((root_ / "a").string());
  EXPECT_EQ(Env("TARNWICK_DOTENV_T_A"), "up");

  // A start directory that does not exist still finds the file above it.
  unsetenv("TARNWICK_DOTENV_T_A");
  LoadDotEnv((root_ / "does" / "not" / "exist").string());
  EXPECT_EQ(Env("TARNWICK_DOTENV_T_A"), "up");

  // An unreadable file ends the search quietly instead of falling back upwards.
  unsetenv("TARNWICK_DOTENV_T_A");
  Write(root_ / "locked" / ".env", "TARNWICK_DOTENV_T_B=hidden\n");
  std::filesystem::permissions(root_ / "locked" / ".env", std::filesystem::perms::none);
  const bool can_still_read = access((root_ / "locked" / ".env").c_str(), R_OK) == 0;  // root
  LoadDotEnv((root_ / "locked").string());
  // Mode bits do not stop root from reading, so the result is checked only when access was really
  // denied.
  if (!can_still_read) {
    EXPECT_EQ(Env("TARNWICK_DOTENV_T_A"), std::nullopt);
    EXPECT_EQ(Env("TARNWICK_DOTENV_T_B"), std::nullopt);
  }
}

}  // namespace
}  // namespace tarnwick::config
