/*
 * Interrupts SQLite statements from a progress handler that finds its guard through a thread-local
 * pointer, so the handler needs no context of its own. The constructor makes a guard current and
 * clears the thread's last reason; the handler records a new one when it stops a statement. That
 * reason and the limit outlive the guard, for building the error answer.
 */
#include "request_guard.h"

namespace tarnwick::local_gateway {
namespace {

thread_local RequestGuard* current_guard = nullptr;
thread_local StopReason last_stop = StopReason::kNone;
thread_local std::chrono::milliseconds last_limit{0};

// Virtual machine steps between two looks at the clock: a look costs a few
// tens of nanoseconds, a thousand steps a few microseconds.
constexpr int kStepsPerCheck = 1000;

}  // namespace

RequestGuard::RequestGuard(std::chrono::milliseconds time_limit, const CancelCheck& cancelled,
                           const std::atomic<bool>& shutdown)
    : deadline_(std::chrono::steady_clock::now() + time_limit),
      cancelled_(cancelled),
      shutdown_(shutdown),
      outer_(current_guard) {
  current_guard = this;
  last_stop = StopReason::kNone;
  last_limit = time_limit;
}

// Guards on a thread must end in reverse order of construction, or a stale pointer becomes
// current.
RequestGuard::~RequestGuard() { current_guard = outer_; }

StopReason RequestGuard::LastStop() { return last_stop; }

int RequestGuard::StatusFor(StopReason reason) {
  return reason == StopReason::kShutdown ? 503 : 400;
}

std::string RequestGuard::MessageFor(StopReason reason) {
  switch (reason) {
    case StopReason::kTimeLimit: {
      // 2000 gives "2 s", 1500 gives "1500 ms".
      const auto ms = last_limit.count();
      const std::string limit =
          ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
      return "the request was stopped after the query time limit of " + limit +
             "; narrow the condition or raise the limit (--statement-timeout)";
    }
    case StopReason::kClientGone:
      return "the request was stopped: the client closed the connection";
    case StopReason::kShutdown:
      return "the gateway is shutting down";
    case StopReason::kNone:
      break;
  }
  return "the request was interrupted";
}

void RequestGuard::Install(sqlite3* db) {
  sqlite3_progress_handler(db, kStepsPerCheck, OnProgress, nullptr);
}

// A nonzero return makes SQLite fail the running statement with SQLITE_INTERRUPT.
int RequestGuard::OnProgress(void*) {
  RequestGuard* guard = current_guard;
  if (guard == nullptr || !guard->ShouldStop()) return 0;
  last_stop = guard->stop_;
  return 1;
}

bool RequestGuard::ShouldStop() {
  // The first reason sticks, so later statements under this guard stop at their first check too.
  if (stop_ != StopReason::kNone) return true;
  // Shutdown outranks an expired deadline, and the callback is asked last.
  if (shutdown_.load(std::memory_order_relaxed)) {
    stop_ = StopReason::kShutdown;
  } else if (std::chrono::steady_clock::now() >= deadline_) {
    stop_ = StopReason::kTimeLimit;
  } else if (cancelled_ && cancelled_()) {
    stop_ = StopReason::kClientGone;
  }
  return stop_ != StopReason::kNone;
}

}  // namespace tarnwick::local_gateway
