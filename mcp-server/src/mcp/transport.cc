#include "mcp/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "log/logging.h"

namespace tarnwick::mcp {

namespace {

constexpr std::string_view kTarget = "tarnwick_mcp_server::mcp::transport";

std::string ErrnoText(int error_number) {
  return std::string(std::strerror(error_number)) + " (errno " + std::to_string(error_number) + ")";
}

// Waits until `fd` is ready for `events` after a read or write said it would
// block. Errors and hang-ups end the wait too: the retried call reports them.
void WaitReady(int fd, short events) {
  pollfd pfd{fd, events, 0};
  while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
}

bool WouldBlock(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

}  // namespace

tl::expected<std::unique_ptr<StdioTransport>, std::string> StdioTransport::TakeOverStdio() {
  const int out_fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out_fd < 0) {
    return tl::unexpected("cannot take over standard output: " + ErrnoText(errno));
  }
  if (dup2(2, 1) < 0) {
    const int error = errno;
    close(out_fd);
    return tl::unexpected("cannot point descriptor 1 at standard error: " + ErrnoText(error));
  }
  std::unique_ptr<StdioTransport> transport(new StdioTransport(0, out_fd));
  transport->owns_out_ = true;
  return transport;
}

StdioTransport::StdioTransport(int in_fd, int out_fd, std::size_t max_backlog_bytes)
    : in_fd_(in_fd), out_fd_(out_fd), max_backlog_bytes_(max_backlog_bytes) {
  writer_ = std::thread([this] { WriterLoop(); });
}

StdioTransport::~StdioTransport() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  writer_.join();
  if (owns_out_ && out_fd_ >= 0) close(out_fd_);
}

void StdioTransport::WaitWhileBacklogFull() {
  std::unique_lock lock(mu_);
  if (backlog_bytes_ <= max_backlog_bytes_ || output_closed_.load()) return;
  log::Debug(kTarget, "{} bytes of answers wait to be written: pausing input", backlog_bytes_);
  drained_.wait(lock,
                [this] { return backlog_bytes_ <= max_backlog_bytes_ || output_closed_.load(); });
  log::Debug(kTarget, "answers drained to {} bytes: resuming input", backlog_bytes_);
}

bool StdioTransport::ReadLoop(const Callbacks& callbacks, std::size_t max_line_bytes) {
  std::vector<char> buf(64 * 1024);
  std::string line;
  bool discarding = false;  // inside a line that is already too long
  for (;;) {
    WaitWhileBacklogFull();
    ssize_t n = read(in_fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (WouldBlock(errno)) {
        WaitReady(in_fd_, POLLIN);
        continue;
      }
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

bool StdioTransport::WriteLine(std::string line) {
  if (output_closed_.load()) return false;
  bool write_now = false;
  {
    std::lock_guard lock(mu_);
    if (output_closed_.load()) return false;
    backlog_bytes_ += line.size() + 1;
    // Only when every earlier line is out, so the order of lines holds.
    write_now = queue_.empty() && !writing_ && !no_wait_unsupported_.load();
    if (write_now) {
      writing_ = true;
    } else {
      queue_.push_back(std::move(line));
    }
  }
  if (!write_now) {
    queued_.notify_one();
    return true;
  }
  const std::size_t written = WriteOut(line, /*may_wait=*/false);
  bool wake_writer = false;
  {
    std::lock_guard lock(mu_);
    writing_ = false;
    backlog_bytes_ -= written;
    if (written <= line.size()) {
      // The rest (perhaps only the newline) goes first; the writer thread
      // also meets and reports any write error.
      line.erase(0, written);
      queue_.push_front(std::move(line));
    }
    wake_writer = !queue_.empty();
  }
  drained_.notify_all();
  if (wake_writer) queued_.notify_one();
  return true;
}

void StdioTransport::Flush() {
  std::unique_lock lock(mu_);
  drained_.wait(lock, [this] { return backlog_bytes_ == 0 || output_closed_.load(); });
}

std::size_t StdioTransport::backlog_bytes() const {
  std::lock_guard lock(mu_);
  return backlog_bytes_;
}

void StdioTransport::set_on_output_closed(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  on_output_closed_ = std::move(callback);
}

std::size_t StdioTransport::WriteOut(const std::string& line, bool may_wait) {
  // The line and its newline go out by writev straight from the string: a
  // large answer is never copied again to append its newline. One line per
  // call, so the backlog shrinks (and input resumes) line by line even while
  // a blocking pipe takes a batch only as fast as the host reads.
  static constexpr char kNewline = '\n';
  std::size_t offset = 0;  // bytes written; the newline is at line.size()
  while (offset <= line.size()) {
    iovec pieces[2];
    int count = 0;
    if (offset < line.size()) {
      pieces[count++] = {const_cast<char*>(line.data() + offset), line.size() - offset};
    }
    pieces[count++] = {const_cast<char*>(&kNewline), 1};
    const ssize_t n = may_wait ? writev(out_fd_, pieces, count)
                               : pwritev2(out_fd_, pieces, count, -1, RWF_NOWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (may_wait && WouldBlock(errno)) {
        WaitReady(out_fd_, POLLOUT);
        continue;
      }
      if (!may_wait && (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL)) {
        no_wait_unsupported_.store(true);
      }
      break;
    }
    offset += static_cast<std::size_t>(n);
  }
  return offset;
}

void StdioTransport::WriterLoop() {
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [this] { return stopping_ || (!queue_.empty() && !writing_); });
      if (stopping_) return;
      batch.swap(queue_);
      writing_ = true;
    }
    for (std::string& line : batch) {
      if (WriteOut(line, /*may_wait=*/true) <= line.size()) {
        std::function<void()> on_closed;
        {
          std::lock_guard lock(mu_);
          output_closed_.store(true);
          queue_.clear();
          backlog_bytes_ = 0;
          on_closed = std::move(on_output_closed_);
        }
        drained_.notify_all();
        if (on_closed) on_closed();
        // Later lines are refused by WriteLine; nothing is left to write.
        std::unique_lock lock(mu_);
        queued_.wait(lock, [this] { return stopping_; });
        return;
      }
      const std::size_t written = line.size() + 1;
      // A written answer's memory goes back at once, not with its batch.
      std::string().swap(line);
      {
        std::lock_guard lock(mu_);
        backlog_bytes_ -= written;
      }
      drained_.notify_all();
    }
    batch.clear();
    std::lock_guard lock(mu_);
    writing_ = false;
  }
}

}  // namespace tarnwick::mcp
