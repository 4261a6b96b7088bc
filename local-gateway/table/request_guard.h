// RequestGuard: bounds the SQL one request runs. While a guard lives on a
// thread, every statement stepped on that thread (on any connection that has
// the progress handler installed) is interrupted once the request's time limit
// has passed, its client has gone, or the store is shutting down. The reason
// of the last interruption stays readable on the thread, so the failure can
// name it. One guard per thread at a time; it is not shared between threads.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>

#include "table_store.h"

namespace tarnwick::local_gateway {

enum class StopReason { kNone, kTimeLimit, kClientGone, kShutdown };

class RequestGuard {
 public:
  // `cancelled` and `shutdown` must outlive the guard.
  RequestGuard(std::chrono::milliseconds time_limit, const CancelCheck& cancelled,
               const std::atomic<bool>& shutdown);
  ~RequestGuard();
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;

  // Why the current thread's guard last interrupted a statement.
  static StopReason LastStop();
  // The HTTP status and the message for an interruption of `reason`.
  static int StatusFor(StopReason reason);
  static std::string MessageFor(StopReason reason);

  // Makes every statement of `db` answer to the guard of the thread stepping it.
  static void Install(sqlite3* db);

 private:
  static int OnProgress(void* unused);
  bool ShouldStop();

  const std::chrono::steady_clock::time_point deadline_;
  const CancelCheck& cancelled_;
  const std::atomic<bool>& shutdown_;
  RequestGuard* const outer_;
  StopReason stop_ = StopReason::kNone;
};

}  // namespace tarnwick::local_gateway
