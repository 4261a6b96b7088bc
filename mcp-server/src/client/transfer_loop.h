// TransferLoop: one libcurl multi handle (so one connection pool) driven on an
// asio executor through curl's socket interface: curl names the sockets and
// the time it waits for, the loop waits for them on the executor and tells
// curl which one is ready. A transfer in flight holds no thread, and a
// finished transfer's caller resumes on the thread that saw its last bytes
// arrive, without a hand-off to another thread.
//
// Transfers are handed over from any thread; the loop adds them to the multi
// handle, removes them when they finish or are cancelled, and calls their
// `Finish` exactly once. Every call into the multi handle, including the
// removal of a cancelled transfer, runs on the loop's strand.
//
// Threading: `Start` may be called from any thread. The destructor must run
// when no thread is running the executor's handlers (after its workers have
// stopped, or between runs), and before the executor's context is destroyed;
// it finishes every running transfer with a failure before returning.
//
// Ownership: the loop owns each started transfer until its `Finish` returns.
//
// The multi handle keeps up to kMaxCachedConnections idle connections, so a
// few hundred calls in flight reuse their connections instead of closing and
// reopening one per request.
#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "client/api.h"

namespace tarnwick::client {

inline constexpr long kMaxCachedConnections = 256;

class LoopCore;

// Lets work running off the loop's strand ask the loop to resume a paused
// transfer (curl only accepts an unpause from the code that drives the multi
// handle). Copies may outlive the loop and the transfer: a request that
// arrives after either is gone does nothing.
class ResumeHandle {
 public:
  ResumeHandle() = default;
  void Request() const;
  // Has the loop call the transfer's Revisit after `delay`, unless it has
  // finished by then. Only on the loop's strand (from the transfer's own
  // callbacks).
  void RequestRevisit(std::chrono::milliseconds delay) const;
  enum class Connection {
    kNew,    // the request is the connection's first (or it is unknown)
    kKept,   // a kept-alive connection that carried requests before
    kEnded,  // kept, but the gateway had ended it: shut down, nothing sent
  };
  // Before a request is written (from curl's pre-request callback, on the
  // loop's strand): what the connection it goes out on, named by its local
  // and remote ports, is. A kept-alive one that the gateway has already
  // ended (its FIN, a reset or unsolicited bytes such as a 408 arrived while
  // it was idle) is shut down, so curl's write fails and no byte of the
  // request reaches the gateway; other idle connections found ended go with
  // it.
  Connection EndIfStale(int local_port, int remote_port) const;

 private:
  friend class LoopCore;
  ResumeHandle(std::weak_ptr<LoopCore> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
  std::weak_ptr<LoopCore> core_;
  std::uint64_t id_ = 0;
};

// One prepared easy handle and what it needs to report its outcome.
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual CURL* easy() const = 0;
  // Runs once on the loop's strand (or the destroying thread at shut-down)
  // after the easy handle has left the multi handle. `forced` is set when the
  // outcome is not the transfer's own (cancelled, shut down, refused by the
  // multi handle); otherwise `code` is curl's result for the transfer.
  virtual void Finish(std::optional<HttpFailure> forced, CURLcode code) = 0;
  // Runs on the loop's strand before the handle joins the multi handle.
  virtual void Attach(const ResumeHandle& /*handle*/) {}
  // Runs on the loop's strand after the handle's Request, while the transfer
  // is still active.
  virtual void Resume() {}
  // Runs on the loop's strand after the handle's RequestRevisit, while the
  // transfer is still active.
  virtual void Revisit() {}
};

class TransferLoop {
 public:
  // A loop driven on `executor`. The multi handle is made by the first
  // transfer; when that fails, every transfer fails with the reason.
  explicit TransferLoop(const asio::any_io_executor& executor);
  ~TransferLoop();
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Queues the transfer. A stop requested on `stop` (before or while it runs)
  // finishes it with `HttpFailure{cancelled=true}`.
  void Start(std::unique_ptr<Transfer> transfer, const std::stop_token& stop);

 private:
  // Shared with the handlers queued on the executor, which can outlive the
  // loop; they find it closed and do nothing.
  std::shared_ptr<LoopCore> core_;
};

}  // namespace tarnwick::client
