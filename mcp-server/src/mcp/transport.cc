#include "mcp/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tarnwick::mcp {

StdioTransport::StdioTransport()
    : in_fd_(0), out_fd_(fcntl(1, F_DUPFD_CLOEXEC, 3)), owns_out_(true) {
  dup2(2, 1);
}

StdioTransport::StdioTransport(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

StdioTransport::~StdioTransport() {
  if (owns_out_ && out_fd_ >= 0) close(out_fd_);
}

bool StdioTransport::ReadLoop(const Callbacks& callbacks, std::size_t max_line_bytes) {
  std::vector<char> buf(64 * 1024);
  std::string line;
  bool discarding = false;  // inside a line that is already too long
  for (;;) {
    ssize_t n = read(in_fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    std::size_t start = 0;
    const auto size = static_cast<std::size_t>(n);
    while (start < size) {
      const char* nl = static_cast<const char*>(memchr(buf.data() + start, '\n', size - start));
      const std::size_t end = nl ? static_cast<std::size_t>(nl - buf.data()) : size;
      if (!discarding) {
        if (line.size() + (end - start) > max_line_bytes) {
          discarding = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(buf.data() + start, end - start);
        }
      }
      if (!nl) break;
      if (discarding) {
        discarding = false;
        if (callbacks.on_oversized_line) callbacks.on_oversized_line();
      } else {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) callbacks.on_line(std::move(line));
        line = std::string();
      }
      start = end + 1;
    }
  }
  // A last line without its newline still counts.
  if (discarding) {
    if (callbacks.on_oversized_line) callbacks.on_oversized_line();
  } else if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    if (!line.empty()) callbacks.on_line(std::move(line));
  }
  return true;
}

bool StdioTransport::WriteLine(std::string_view line) {
  std::lock_guard lock(write_mu_);
  if (output_closed_.load()) return false;
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line);
  data.push_back('\n');
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(out_fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      output_closed_.store(true);
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tarnwick::mcp
