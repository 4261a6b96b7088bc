// Line framing on stdin/stdout. Reading: on the server's event loop when
// stdin can be waited on there (a pipe, a socket or a terminal), so that a
// call goes from the host's line to the gateway without a thread switch;
// otherwise (a regular file or /dev/null, which epoll refuses) one thread
// with blocking reads.
// Writing: when nothing waits to be written, WriteLine first tries to write
// the line at once without waiting (RWF_NOWAIT), which spares a small answer
// the hand-over to another thread; whatever the descriptor does not take at
// once goes to a queue that one writer thread writes in order. Either way
// answers never interleave and a host that reads slowly never holds up the
// threads that produce answers. While more than a bound of
// answer bytes waits to be written, the reader stops reading new input, so a
// host that sends calls but stops reading answers cannot grow memory without
// limit. The caller can also pause the input (SetInputPaused), which takes
// effect between two lines.
//
// Descriptors handed over with O_NONBLOCK set are waited on with poll() when
// they would block, so a host's non-blocking pipe is neither mistaken for end
// of input nor for a closed output, and a line is always written whole.
//
// Thread-safety: WriteLine, Flush and output_closed may be called from any
// thread; ReadLoop from one thread at a time, and not alongside ReadOn. The destructor stops the
// writer thread; lines still queued then are dropped.
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>

namespace tarnwick::mcp {

// A single line larger than this is refused without being buffered whole.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
// Input is not read while more answer bytes than this wait to be written.
inline constexpr std::size_t kMaxOutputBacklogBytes = std::size_t{64} << 20;

// Which of descriptors 0, 1 and 2 the process was started without.
struct ClosedStandardDescriptors {
  bool in = false;
  bool out = false;
  bool err = false;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing the process opens later (the event loop's own descriptors, a
// socket) takes the number and is read or written as standard input or
// output. Call it first thing in main, before anything opens a descriptor.
// A closed stdin then reads as an empty input.
ClosedStandardDescriptors OpenClosedStandardDescriptors();

class StdioTransport {
 public:
  // Takes over descriptors 0 and 1 of the process: keeps a private duplicate
  // of stdout and points descriptor 1 at stderr, so nothing a library prints
  // can corrupt the protocol stream. Fails when either step fails, and when
  // `stdout_was_closed` (nobody could read the answers).
  static tl::expected<std::unique_ptr<StdioTransport>, std::string> TakeOverStdio(
      bool stdout_was_closed = false);

  // Explicit descriptors, which stay the caller's; no redirection.
  StdioTransport(int in_fd, int out_fd, std::size_t max_backlog_bytes = kMaxOutputBacklogBytes);
  ~StdioTransport();
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  struct Callbacks {
    std::function<void(std::string line)> on_line;
    // Called instead of on_line for a line longer than kMaxLineBytes.
    std::function<void()> on_oversized_line;
  };

  // Reads lines until end of input or a read error; blocks the calling thread.
  // Returns true at a clean end of input.
  bool ReadLoop(const Callbacks& callbacks, std::size_t max_line_bytes = kMaxLineBytes);

  // Reads lines on `executor` instead: the callbacks run there, one line at a
  // time and in order, and `on_end(clean)` runs once when the input ends
  // (`clean` as ReadLoop's result). Returns false, having started nothing,
  // when the input cannot be waited on there; use ReadLoop then. The
  // transport must outlive the reading.
  bool ReadOn(const asio::any_io_executor& executor, Callbacks callbacks,
              std::function<void(bool clean)> on_end, std::size_t max_line_bytes = kMaxLineBytes);
  // Ends ReadOn's reading: no callback runs after the one that may be
  // running now. Thread-safe.
  void StopReading();
  // While paused, no further line is handed out and no more input is read
  // (the rest of a read that held several lines waits in the reader's
  // buffer); the caller holds input this way while it cannot take more
  // work. Thread-safe; a callback may pause the reading that called it.
  void SetInputPaused(bool paused);

  // Queues one line (a '\n' is added) for the writer; the line is moved, not
  // copied. Returns false once the output is closed (EPIPE or any other write
  // error); later lines are dropped.
  bool WriteLine(std::string line);
  // Waits until every queued line is written or the output is closed.
  void Flush();
  bool output_closed() const { return output_closed_.load(); }
  // Bytes queued and not yet written.
  std::size_t backlog_bytes() const;
  // Runs once, on the writer thread, when the output turns out to be closed.
  // Set it before the first WriteLine.
  void set_on_output_closed(std::function<void()> callback);

 private:
  class LineAssembler;
  struct LoopReader;

  // Whether no line may be handed out now: too many answer bytes wait, or
  // the input is paused.
  bool InputBlocked() const;
  bool InputBlockedLocked() const;
  void WriterLoop();
  // Writes `line` and its newline; returns the bytes written, line.size() + 1
  // when all of them. With `may_wait` it waits while the descriptor would
  // block and stops short only on an error; without, it stops at the first
  // write that would have to wait.
  std::size_t WriteOut(const std::string& line, bool may_wait);
  void WaitWhileInputBlocked();

  int in_fd_;
  int out_fd_;
  bool owns_out_ = false;
  const std::size_t max_backlog_bytes_;
  std::atomic<bool> output_closed_{false};

  mutable std::mutex mu_;
  std::condition_variable queued_;   // a line was queued, or stopping
  std::condition_variable drained_;  // the backlog shrank, input resumed, or the output closed
  std::deque<std::string> queue_;    // lines without their newline
  std::size_t backlog_bytes_ = 0;    // queued plus the lines being written, newlines included
  bool writing_ = false;             // a thread is writing lines taken off the queue
  bool input_paused_ = false;        // SetInputPaused
  bool stopping_ = false;
  // The descriptor refused a write without waiting (not a pipe or socket, or
  // an old kernel): every line then goes through the writer thread.
  std::atomic<bool> no_wait_unsupported_{false};
  std::function<void()> on_output_closed_;
  std::atomic<bool> reading_stopped_{false};
  std::thread writer_;
};

}  // namespace tarnwick::mcp
