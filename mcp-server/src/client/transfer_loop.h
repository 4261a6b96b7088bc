// TransferLoop: one libcurl multi handle (so one connection pool) and the one
// thread that drives it with curl_multi_poll / curl_multi_perform. Transfers
// are handed over from any thread; the loop adds them to the multi handle,
// removes them when they finish or are cancelled, and calls their `Finish`
// exactly once. Every call into the multi handle, including the removal of a
// cancelled transfer, happens on the loop's own thread.
//
// Threading: `Start` may be called from any thread. The destructor must not
// run on the loop thread (it joins it); it finishes every queued or running
// transfer with a failure before returning.
//
// Ownership: the loop owns each started transfer until its `Finish` returns.
//
// The multi handle keeps up to kMaxCachedConnections idle connections, so a
// few hundred calls in flight reuse their connections instead of closing and
// reopening one per request.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "client/api.h"

namespace tarnwick::client {

inline constexpr long kMaxCachedConnections = 256;

// Lets work running off the loop thread ask the loop to resume a paused
// transfer (curl only accepts an unpause from the thread that drives the
// multi handle). Copies may outlive the loop and the transfer: a request that
// arrives after either is gone does nothing.
class ResumeHandle {
 public:
  ResumeHandle() = default;
  void Request() const;

 private:
  friend class TransferLoop;
  struct Shared;
  ResumeHandle(std::shared_ptr<Shared> shared, std::uint64_t id)
      : shared_(std::move(shared)), id_(id) {}
  std::shared_ptr<Shared> shared_;
  std::uint64_t id_ = 0;
};

// One prepared easy handle and what it needs to report its outcome.
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual CURL* easy() const = 0;
  // Runs once on the loop thread (or the destroying thread at shut-down) after
  // the easy handle has left the multi handle. `forced` is set when the
  // outcome is not the transfer's own (cancelled, shut down, refused by the
  // multi handle); otherwise `code` is curl's result for the transfer.
  virtual void Finish(std::optional<HttpFailure> forced, CURLcode code) = 0;
  // Runs on the loop thread before the handle joins the multi handle.
  virtual void Attach(ResumeHandle /*handle*/) {}
  // Runs on the loop thread after the handle's Request, while the transfer
  // is still active.
  virtual void Resume() {}
};

class TransferLoop {
 public:
  // Creates the multi handle and starts the thread; the error text says what
  // could not be set up.
  static tl::expected<std::unique_ptr<TransferLoop>, std::string> Create();
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Queues the transfer. A stop requested on `stop` (before or while it runs)
  // finishes it with `HttpFailure{cancelled=true}`.
  void Start(std::unique_ptr<Transfer> transfer, std::stop_token stop);

 private:
  struct Entry;

  TransferLoop() = default;
  void Run();
  void RequestCancel(std::uint64_t id);
  static void FinishEntry(std::unique_ptr<Entry> entry, std::optional<HttpFailure> forced,
                          CURLcode code);

  CURLM* multi_ = nullptr;
  // Shared with every ResumeHandle; forgets the multi handle before it goes.
  std::shared_ptr<ResumeHandle::Shared> resume_;
  std::thread thread_;
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex mu_;  // guards the three fields below
  std::vector<std::unique_ptr<Entry>> pending_;
  std::vector<std::uint64_t> cancels_;
  bool stopping_ = false;
};

}  // namespace tarnwick::client
