/*
 * Turns a directive list into a filter and sends accepted events, one finished line at a time, to
 * stderr or to an installed writer. Events from the logging functions and from spdlog's default
 * logger meet in Emit, which formats the line and then holds one write mutex while the line goes
 * out. Filter and writer live together in an immutable snapshot behind a shared pointer, and
 * InitLogging replaces both in one swap. A separate atomic level mirrors the filter, so that many
 * rejected events end before a lock is taken.
 */
#include "log/logging.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

namespace tarnwick::log {
namespace {

constexpr std::string_view kLevelNames = "expected one of trace, debug, info, warn, error, off";

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view TrimAscii(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// "a::b" covers "a::b" and "a::b::c", never "a::bc".
bool Covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  const std::string_view rest = target.substr(prefix.size());
  return rest.empty() || rest.starts_with("::");
}

// Four-letter names carry a leading space, so that all labels are five characters wide and the
// targets line up.
std::string_view LevelLabel(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return " INFO";
    case Level::kWarn:
      return " WARN";
    case Level::kError:
      return "ERROR";
    case Level::kOff:
      break;
  }
  return "  OFF";
}

void WriteAllToStderr(std::string_view bytes) {
  // write may take only part of the buffer: if 60 of 100 bytes go out, the next pass sends the
  // remaining 40.
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arrived before anything was written; trying again keeps the line from being lost.
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a broken stderr.
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Kept as one const object, so that whoever holds the pointer sees a filter and writer that were
// installed together.
struct Installed {
  Filter filter;
  LineWriter writer;  // Empty: stderr.
};

// Function-local statics so that logging during static initialisation (the
// spdlog redirect below, or another module's initialiser) finds them built.
// A plain mutex around the pointer: libstdc++ 12's atomic<shared_ptr> is
// reported as racy by ThreadSanitizer, and the lock is only taken for events
// that pass the lock-free level check below.
struct CurrentSlot {
  std::mutex mu;
  // Never null, so readers dereference it unchecked. The initial value serves events logged before
  // InitLogging.
  std::shared_ptr<const Installed> installed =
      std::make_shared<const Installed>(Installed{Filter::Parse("info"), nullptr});
};

CurrentSlot& Slot() {
  static CurrentSlot slot;
  return slot;
}

// Returns a copy of the pointer, which keeps the snapshot alive for the caller after the lock is
// released, even if InitLogging replaces it meanwhile.
std::shared_ptr<const Installed> LoadCurrent() {
  CurrentSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  return slot.installed;
}

void StoreCurrent(std::shared_ptr<const Installed> installed) {
  CurrentSlot& slot = Slot();
  std::lock_guard lock(slot.mu);
  // After the swap the parameter holds the old snapshot and is destroyed after the guard, so the
  // old writer's destructor does not run under the lock.
  slot.installed.swap(installed);
}

// Mirrors the installed filter's MostVerbose() so a filtered-out event is rejected
// without touching the shared pointer.
std::atomic<int>& MostVerboseLevel() {
  // Must agree with the "info" filter that the slot starts with.
  static std::atomic<int> level(static_cast<int>(Level::kInfo));
  return level;
}

// Keeps lines from different threads whole. The mutex is not recursive, so a writer must not log
// an event that passes the filter from inside its own call.
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

void Emit(const Installed& installed, std::chrono::system_clock::time_point when, Level level,
          std::string_view target, std::string_view message) {
  // Formatted before the lock is taken, so threads wait for each other only during output.
  std::string line = FormatLine(when, level, target, message);
  std::lock_guard lock(WriteMutex());
  if (installed.writer) {
    installed.writer(line);
  } else {
    line.push_back('\n');
    WriteAllToStderr(line);
  }
}

Level FromSpdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::kTrace;
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    case spdlog::level::err:
    // There is no critical level here, so it is folded into error.
    case spdlog::level::critical:
      return Level::kError;
    default:
      return Level::kOff;
  }
}

// Routes events of spdlog loggers through the same filter and line format; the
// logger's name is taken as the target.
class LineSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    const Level level = FromSpdlog(msg.level);
    if (level == Level::kOff) return;
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view target = name.empty() ? kRootTarget : name;
    if (!Enabled(target, level)) return;
    const auto installed = LoadCurrent();
    Emit(*installed, msg.time, level, target,
         std::string_view(msg.payload.data(), msg.payload.size()));
  }
  // Emit hands each line on at once, so there is nothing to flush; FormatLine fixes the layout, so
  // spdlog patterns and formatters are ignored.
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

void RedirectSpdlogDefault() {
  // Both the static initialiser below and InitLogging come through here; the flag makes the first
  // caller install the logger and later calls leave it alone.
  static std::once_flag once;
  std::call_once(once, [] {
    auto logger =
        std::make_shared<spdlog::logger>(std::string(kRootTarget), std::make_shared<LineSink>());
    // The sink applies the directive filter; the logger must not pre-empt it.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  });
}

// spdlog's own default logger writes to stdout, which would corrupt the
// protocol stream if anything logged before InitLogging.
[[maybe_unused]] const bool kSpdlogRedirected = (RedirectSpdlogDefault(), true);

}  // namespace

std::optional<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values that
  // a plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return Level::kTrace;
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  if (lower == "off") return Level::kOff;
  return std::nullopt;
}

// Later parts override earlier ones: "debug,warn" ends with the global level warn, and
// "a=info,a=debug" with the single entry a=debug.
Filter Filter::Parse(std::string_view directives, std::vector<std::string>* ignored) {
  Filter filter;
  auto skip = [&](std::string_view part, std::string reason) {
    if (ignored != nullptr) ignored->push_back(fmt::format("ignoring `{}`: {}", part, reason));
  };
  while (true) {
    const size_t comma = directives.find(',');
    const std::string_view part = TrimAscii(directives.substr(0, comma));
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = ParseLevel(part)) {
          filter.global_ = *level;
        } else {
          skip(part, fmt::format("invalid level `{}`, {}", part, kLevelNames));
        }
      } else {
        const std::string_view target = TrimAscii(part.substr(0, eq));
        // The split is at the first `=`, so "x=y=z" yields the level text "y=z", which then fails
        // to parse.
        const std::string_view level_text = TrimAscii(part.substr(eq + 1));
        const auto level = ParseLevel(level_text);
        if (target.empty()) {
          skip(part, "missing target before `=`");
        } else if (std::any_of(target.begin(), target.end(), IsAsciiSpace)) {
          skip(part, fmt::format("invalid target `{}`: contains white space", target));
        } else if (!level) {
          skip(part, fmt::format("invalid level `{}`, {}", level_text, kLevelNames));
        } else {
          auto same = std::find_if(filter.targets_.begin(), filter.targets_.end(),
                                   [&](const auto& entry) { return entry.first == target; });
          if (same != filter.targets_.end()) {
            same->second = *level;
          } else {
            filter.targets_.emplace_back(std::string(target), *level);
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!filter.global_ && filter.targets_.empty()) filter.global_ = Level::kInfo;
  // Longest first lets Enabled stop at its first match. Two different targets of equal length
  // cannot cover the same event, so their relative order has no effect.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // Lower values are more verbose, so the minimum is wanted: "warn,a=debug" gives min(3, 1) = 1,
  // debug.
  filter.most_verbose_ = filter.global_.value_or(Level::kOff);
  for (const auto& entry : filter.targets_) {
    filter.most_verbose_ = std::min(filter.most_verbose_, entry.second);
  }
  return filter;
}

bool Filter::Enabled(std::string_view target, Level level) const {
  // Needed because kOff would otherwise satisfy `level >= threshold` even against a threshold of
  // kOff.
  if (level == Level::kOff) return false;
  for (const auto& [prefix, threshold] : targets_) {
    // The first match is final, even when it refuses: under "info,a=off" an error from "a::b" is
    // dropped without consulting the global level.
    if (Covers(prefix, target)) return level >= threshold;
  }
  return global_.has_value() && level >= *global_;
}

std::string FormatLine(std::chrono::system_clock::time_point when, Level level,
                       std::string_view target, std::string_view message) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::seconds;
  const auto since_epoch = duration_cast<microseconds>(when.time_since_epoch());
  // floor, not truncation, so instants before 1970 still get a valid fraction.
  const auto whole = std::chrono::floor<seconds>(since_epoch);
  // One microsecond before 1970, `whole` is -1 second and the difference is 999999.
  const auto micros = (since_epoch - whole).count();
  const std::time_t secs = static_cast<std::time_t>(whole.count());
  std::tm utc{};
  // The _r form fills the caller's struct, so threads formatting at the same time share no buffer.
  gmtime_r(&secs, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros,
                     LevelLabel(level), target, message);
}

void InitLogging(std::string_view directives) { InitLogging(directives, nullptr); }

void InitLogging(std::string_view directives, LineWriter writer) {
  RedirectSpdlogDefault();
  std::vector<std::string> ignored;
  Filter filter = Filter::Parse(directives, &ignored);
  {
    // The notes go to the new writer before it is installed, under the same mutex as ordinary
    // lines, so it is not entered by two threads at once.
    std::lock_guard lock(WriteMutex());
    for (const std::string& note : ignored) {
      if (writer) {
        writer(note);
      } else {
        WriteAllToStderr(note + "\n");
      }
    }
  }
  // Read before the filter is moved into the snapshot on the next line.
  const Level most_verbose = filter.MostVerbose();
  StoreCurrent(std::make_shared<const Installed>(Installed{std::move(filter), std::move(writer)}));
  MostVerboseLevel().store(static_cast<int>(most_verbose));
}

bool Enabled(std::string_view target, Level level) {
  // A relaxed load is enough because this is only an early exit. Under "warn,a=debug" the level is
  // debug, so an info event for "b" passes here and is refused by the full filter.
  if (static_cast<int>(level) < MostVerboseLevel().load(std::memory_order_relaxed)) return false;
  return LoadCurrent()->filter.Enabled(target, level);
}

void Write(std::string_view target, Level level, std::string_view message) {
  const auto installed = LoadCurrent();
  // Checked again on the snapshot that will do the writing, since InitLogging may have run after
  // Log's check and Write can also be called directly.
  if (!installed->filter.Enabled(target, level)) return;
  Emit(*installed, std::chrono::system_clock::now(), level, target, message);
}

}  // namespace tarnwick::log
