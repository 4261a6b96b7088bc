// Line framing on stdin/stdout. Reading: one thread with blocking reads
// (stdin may be a pipe, a regular file or /dev/null, which epoll refuses).
// Writing: one serialised writer, so concurrent answers never interleave.
//
// On construction the transport keeps a private duplicate of stdout and
// points descriptor 1 at stderr, so nothing a library prints can corrupt the
// protocol stream. Thread-safe: WriteLine may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick::mcp {

// A single line larger than this is refused without being buffered whole.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

class StdioTransport {
 public:
  // Takes over descriptors 0 and 1 of the process.
  StdioTransport();
  // For tests: explicit descriptors, no redirection of descriptor 1.
  StdioTransport(int in_fd, int out_fd);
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

  // Writes one line plus '\n'. Returns false once the output is closed
  // (EPIPE or any other write error); later calls do nothing.
  bool WriteLine(std::string_view line);
  bool output_closed() const { return output_closed_.load(); }

 private:
  int in_fd_;
  int out_fd_;
  bool owns_out_ = false;
  std::mutex write_mu_;
  std::atomic<bool> output_closed_{false};
};

}  // namespace tarnwick::mcp
