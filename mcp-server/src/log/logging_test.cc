/*
 * Tests the logging module from its pure functions up to its process-wide state. The first three
 * tests call Filter::Parse and FormatLine directly and compare results. The others use a fixture
 * that installs a writer collecting lines in a vector, then log through the public functions or
 * through spdlog. Because the installed logger is global, the fixture puts the stderr default back
 * after each test.
 */
#include "log/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr std::string_view kClient = "tarnwick_mcp_server::client::api";

// One row: a directive list, the target and level of an event, and whether that event should pass.
struct FilterCase {
  const char* directives;
  const char* target;
  Level level;
  bool enabled;
};

TEST(LogFilterTest, DecidesByLongestMatchingTargetThenGlobalLevel) {
  const FilterCase cases[] = {
      {"info", "tarnwick_mcp_server", Level::kInfo, true},
      {"info", "tarnwick_mcp_server", Level::kDebug, false},
      {"warn", "tarnwick_mcp_server", Level::kInfo, false},
      {"warn", "tarnwick_mcp_server", Level::kWarn, true},
      {"WARN", "tarnwick_mcp_server", Level::kInfo, false},
      {"error", "tarnwick_mcp_server", Level::kWarn, false},
      {"off", "tarnwick_mcp_server", Level::kError, false},
      {"trace", "anything", Level::kTrace, true},
      // The last global level wins.
      {"debug,warn", "x", Level::kInfo, false},
      // A target directive covers its sub-paths but not a longer sibling name.
      {"warn,tarnwick_mcp_server::client=debug", "tarnwick_mcp_server::client::api", Level::kDebug,
       true},
      {"warn,tarnwick_mcp_server::client=debug", "tarnwick_mcp_server::client", Level::kDebug,
       true},
      {"warn,tarnwick_mcp_server::client=debug", "tarnwick_mcp_server::clientele", Level::kDebug,
       false},
      {"warn,tarnwick_mcp_server::client=debug", "tarnwick_mcp_server", Level::kInfo, false},
      // Longest match wins whatever the order of the directives.
      {"tarnwick_mcp_server::client=trace,tarnwick_mcp_server=error", "tarnwick_mcp_server::client",
       Level::kTrace, true},
      {"tarnwick_mcp_server=error,tarnwick_mcp_server::client=trace", "tarnwick_mcp_server",
       Level::kWarn, false},
      {"info,tarnwick_mcp_server::client=off", "tarnwick_mcp_server::client::api", Level::kError,
       false},
      // With only target directives every other target is silent.
      {"tarnwick_mcp_server=debug", "other", Level::kError, false},
      // Nothing parses (or nothing given): the documented default, info.
      {"", "tarnwick_mcp_server", Level::kInfo, true},
      {"", "tarnwick_mcp_server", Level::kDebug, false},
      {"verbose", "tarnwick_mcp_server", Level::kInfo, true},
      // White space around parts and empty parts are tolerated.
      {" debug , ", "tarnwick_mcp_server", Level::kDebug, true},
  };
  for (const FilterCase& c : cases) {
    const Filter filter = Filter::Parse(c.directives);
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the streamed
    // text tells which row failed.
    EXPECT_EQ(filter.Enabled(c.target, c.level), c.enabled)
        << "directives `" << c.directives << "` target " << c.target << " level "
        << static_cast<int>(c.level);
  }
}

TEST(LogFilterTest, ReportsEachSkippedPartAndKeepsTheRest) {
  std::vector<std::string> ignored;
  const Filter filter =
      Filter::Parse("warn,loud,=debug,tarnwick_mcp_server=chatty,a b=info,x=y=z", &ignored);
  // Of the six parts only "warn" is valid. The others fail for an unknown level, an empty target,
  // an unknown level after a target, a space in the target, and the level text "y=z". ASSERT stops
  // here if the count differs, before the indexing below.
  ASSERT_EQ(ignored.size(), 5u);
  EXPECT_THAT(ignored[0], MatchesRegex("ignoring `loud`: .+"));
  EXPECT_THAT(ignored[1], MatchesRegex("ignoring `=debug`: .+"));
  EXPECT_THAT(ignored[2], MatchesRegex("ignoring `tarnwick_mcp_server=chatty`: .+"));
  EXPECT_THAT(ignored[3], MatchesRegex("ignoring `a b=info`: .+"));
  EXPECT_THAT(ignored[4], MatchesRegex("ignoring `x=y=z`: .+"));
  // The valid "warn" survives: bad parts neither reset nor replace it.
  EXPECT_FALSE(filter.Enabled("tarnwick_mcp_server", Level::kInfo));
  EXPECT_TRUE(filter.Enabled("tarnwick_mcp_server", Level::kWarn));

  // Parse appends to the vector, so the earlier notes must go before emptiness can prove anything.
  ignored.clear();
  Filter::Parse("info,tarnwick_mcp_server::client=debug", &ignored);
  EXPECT_THAT(ignored, IsEmpty());
}

TEST(LogFormatTest, WritesUtcMicrosecondsRightAlignedLevelTargetAndMessage) {
  using namespace std::chrono;
  // 2026-01-02T03:04:05.123456Z
  const sys_time<microseconds> when = sys_days{year{2026} / January / 2} + hours{3} + minutes{4} +
                                      seconds{5} + microseconds{123456};
  // Two spaces precede INFO and WARN: the separator plus the label's own padding. Five-letter
  // levels show just the separator.
  EXPECT_EQ(FormatLine(when, Level::kInfo, "tarnwick_mcp_server", "message"),
            "2026-01-02T03:04:05.123456Z  INFO tarnwick_mcp_server: message");
  EXPECT_EQ(FormatLine(when, Level::kWarn, kClient, "w"),
            "2026-01-02T03:04:05.123456Z  WARN tarnwick_mcp_server::client::api: w");
  EXPECT_EQ(FormatLine(when, Level::kError, "t", "e"), "2026-01-02T03:04:05.123456Z ERROR t: e");
  EXPECT_EQ(FormatLine(when, Level::kDebug, "t", "d"), "2026-01-02T03:04:05.123456Z DEBUG t: d");
  EXPECT_EQ(FormatLine(when, Level::kTrace, "t", "r"), "2026-01-02T03:04:05.123456Z TRACE t: r");
  // Whole seconds still carry six zero digits; an instant before the epoch
  // must not produce a negative fraction.
  EXPECT_EQ(FormatLine(sys_days{year{2000} / March / 1}, Level::kInfo, "t", "m"),
            "2000-03-01T00:00:00.000000Z  INFO t: m");
  // The instant is -1 microsecond, which floors to second -1 (23:59:59 on the previous day) with a
  // remainder of 999999.
  EXPECT_EQ(
      FormatLine(sys_days{year{1970} / January / 1} - microseconds{1}, Level::kInfo, "t", "m"),
      "1969-12-31T23:59:59.999999Z  INFO t: m");
}

// Counts how often it is formatted, to show filtered events are never formatted.
struct Counted {
  // A pointer, because the formatter receives the object as const; the count lands in the test's
  // own variable.
  int* formatted;
};

}  // namespace
}  // namespace tarnwick::log

// A specialisation of fmt's template cannot be declared inside tarnwick::log, so the namespaces
// are closed above and reopened below. Parsing of "{}" is inherited from the string_view
// formatter.
template <>
struct fmt::formatter<tarnwick::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const tarnwick::log::Counted& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace tarnwick::log {
namespace {

// The installed writer captures `this`, so it must be replaced before the fixture is destroyed;
// TearDown does that even when a test's ASSERT returns early.
class InstalledLoggerTest : public ::testing::Test {
 protected:
  void Install(std::string_view directives) {
    // The view refers to a string local to the logger, so the line is copied into the vector. No
    // lock is needed here because writers run under the logger's write mutex.
    InitLogging(directives, [this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { InitLogging("info"); }

  std::vector<std::string> lines_;
};

TEST_F(InstalledLoggerTest, WritesFilteredLinesAndNotesBadDirectivesFirst) {
  // Of the five events below, Info falls to the global warn and Trace to the client's debug level.
  // The note for "nonsense" plus the three remaining events make four lines.
  Install("warn,nonsense,tarnwick_mcp_server::client=debug");
  Info(kRootTarget, "Starting {} v{}", "server", "0.1.0");
  Warn(kRootTarget, "TLS verification is {}", "DISABLED");
  Debug(kClient, "sent {} bytes", 42);
  Trace(kClient, "not shown");
  Error("tarnwick_mcp_server::tools", "failed: {}", "boom");

  // The time is the real clock's, so only its shape is matched. The note in the first line carries
  // no stamp, as it goes to the writer without passing through FormatLine.
  const std::string stamp =
      R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\.[0-9]{6}Z)";
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_THAT(lines_[0], MatchesRegex("ignoring `nonsense`: .+"));
  EXPECT_TRUE(std::regex_match(
      lines_[1], std::regex(stamp + "  WARN tarnwick_mcp_server: TLS verification is DISABLED")))
      << lines_[1];
  EXPECT_TRUE(std::regex_match(
      lines_[2], std::regex(stamp + " DEBUG tarnwick_mcp_server::client::api: sent 42 bytes")))
      << lines_[2];
  EXPECT_TRUE(std::regex_match(
      lines_[3], std::regex(stamp + " ERROR tarnwick_mcp_server::tools: failed: boom")))
      << lines_[3];
}

TEST_F(InstalledLoggerTest, FilteredEventIsNeverFormatted) {
  Install("warn");
  int formatted = 0;
  Info(kRootTarget, "{}", Counted{&formatted});
  Debug(kClient, "{}", Counted{&formatted});
  // Log returns before calling fmt::format, so the counter stays untouched.
  EXPECT_EQ(formatted, 0);
  EXPECT_THAT(lines_, IsEmpty());
  // The counter-check: an accepted event does reach the formatter, so the zero above cannot come
  // from a formatter that never runs. It also shows that formatting happens just once.
  Warn(kRootTarget, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], ::testing::EndsWith("  WARN tarnwick_mcp_server: counted"));
}

TEST_F(InstalledLoggerTest, SpdlogEventsShareTheFilterAndFormat) {
  // The global level alone would let the warning through, so its absence shows that spdlog's
  // default logger is judged under the root target.
  Install("info,tarnwick_mcp_server=error");
  spdlog::warn("hidden by the root target's directive");
  spdlog::error("from {}", "spdlog");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], ::testing::EndsWith(" ERROR tarnwick_mcp_server: from spdlog"));
}

// Warn passes under both "warn" and "info", so no event may be dropped whichever filter it meets:
// 4 threads times 200 events must give 800 lines.
TEST_F(InstalledLoggerTest, ConcurrentEventsArriveWholeWhileFilterIsReplaced) {
  Install("info");
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) Warn(kClient, "thread {} event {}", t, i);
    });
  }
  // Re-installing with the same writer while events fly must lose none.
  for (int i = 0; i < 20; ++i) Install(i % 2 == 0 ? "warn" : "info");
  // Joined before the vector is read, since the reads below do not hold the write mutex.
  for (std::thread& thread : threads) thread.join();

  ASSERT_EQ(lines_.size(), static_cast<size_t>(kThreads * kEach));
  for (const std::string& line : lines_) {
    // The pattern must match the whole line, so text mixed in from another thread would fail it.
    // One digit is enough for thread numbers 0 to 3.
    EXPECT_THAT(line, MatchesRegex(".*Z  WARN tarnwick_mcp_server::client::api: "
                                   "thread [0-9] event [0-9]+"));
  }
}

}  // namespace
}  // namespace tarnwick::log
