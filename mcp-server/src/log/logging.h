// Process-wide logging: levelled events tagged with a target (the module path
// of the code that logged, rooted at "tarnwick_mcp_server"), filtered by a
// directive list such as "info" or "warn,tarnwick_mcp_server::client=debug",
// and written to stderr one line per event:
//
//   2026-01-02T03:04:05.123456Z  INFO tarnwick_mcp_server: message
//
// Standard output is reserved for protocol messages, so nothing here ever
// writes to it; loading this module also points spdlog's default logger (which
// would write to stdout) at the same stderr line writer and filter.
//
// Threading: every function may be called from any thread at any time. The
// filter check is a lock-free read, so a filtered-out event costs no
// formatting. InitLogging swaps the installed filter and writer atomically.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::log {

// Ordered from most to least verbose; kOff only appears in filters.
enum class Level : int { kTrace = 0, kDebug, kInfo, kWarn, kError, kOff };

inline constexpr std::string_view kRootTarget = "tarnwick_mcp_server";

// "trace", "debug", "info", "warn", "error", "off" (any letter case).
std::optional<Level> ParseLevel(std::string_view text);

// A parsed directive list. Each comma-separated part is either a level that
// applies to every target, or `target=level` that applies to that target and
// its sub-paths ("a::b" covers "a::b" and "a::b::c" but not "a::bc"); the
// longest matching target wins, then the global level. When only target
// directives are given, other targets are off. When no part parses at all
// (including an empty list) the filter is "info", the documented default, so a
// mistyped level never silences the server.
class Filter {
 public:
  // Parts that do not parse are skipped; for each one a line
  // "ignoring `<part>`: <reason>" is appended to `ignored` when given.
  static Filter Parse(std::string_view directives, std::vector<std::string>* ignored = nullptr);

  bool Enabled(std::string_view target, Level level) const;
  // The most verbose level any directive lets through (kOff when none does);
  // used as the lock-free first check.
  Level MostVerbose() const { return most_verbose_; }

 private:
  std::optional<Level> global_;
  // Ordered longest target first so the first match is the most specific.
  std::vector<std::pair<std::string, Level>> targets_;
  Level most_verbose_ = Level::kOff;
};

// One log line without the trailing newline, e.g.
// "2026-01-02T03:04:05.123456Z  INFO tarnwick_mcp_server: message".
std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view target, std::string_view message);

// Receives each finished line (without its newline). Called under the
// logger's lock, so implementations need no locking of their own.
using LineWriter = std::function<void(std::string_view line)>;

// Installs the filter built from `directives` process-wide, writing to
// stderr. The "ignoring" lines for bad parts go straight to stderr.
void InitLogging(std::string_view directives);
// Same, with the lines and the "ignoring" notes sent to `writer` instead.
void InitLogging(std::string_view directives, LineWriter writer);

// Whether an event of this target and level would be written.
bool Enabled(std::string_view target, Level level);
// Writes an already formatted message if the filter lets it through.
void Write(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void Log(std::string_view target, Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled(target, level)) return;
  Write(target, level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void Trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(target, Level::kTrace, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(target, Level::kDebug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(target, Level::kInfo, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(target, Level::kWarn, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  Log(target, Level::kError, format, std::forward<Args>(args)...);
}

}  // namespace tarnwick::log
