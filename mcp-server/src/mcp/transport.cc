#include "mcp/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "log/logging.h"
#include "util/blocking.h"

namespace tarnwick::mcp {

namespace {

constexpr std::string_view kTarget = "tarnwick_mcp_server::mcp::transport";
// Bytes asked of one read of the input.
constexpr std::size_t kReadChunkBytes = std::size_t{64} * 1024;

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

// Whether a read or write with RWF_NOWAIT failed because this kind of file
// (or kernel) cannot honour the flag, rather than for the I/O itself.
bool NoWaitUnsupported(int error_number) {
  return error_number == EOPNOTSUPP || error_number == ENOSYS || error_number == EINVAL;
}

}  // namespace

ClosedStandardDescriptors OpenClosedStandardDescriptors() {
  ClosedStandardDescriptors closed;
  bool* was_closed[] = {&closed.in, &closed.out, &closed.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    *was_closed[fd] = true;
    // The lowest free number, which is `fd` since the lower ones are open.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  return closed;
}

tl::expected<std::unique_ptr<StdioTransport>, std::string> StdioTransport::TakeOverStdio(
    bool stdout_was_closed) {
  if (stdout_was_closed) {
    return tl::unexpected("cannot take over standard output: " + ErrnoText(EBADF));
  }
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

void StdioTransport::WaitWhileInputBlocked() {
  std::unique_lock lock(mu_);
  if (!InputBlockedLocked()) return;
  log::Debug(kTarget, "input paused ({} bytes of answers wait to be written, input {})",
             backlog_bytes_, input_paused_ ? "held" : "not held");
  drained_.wait(lock, [this] { return !InputBlockedLocked(); });
  log::Debug(kTarget, "input resumed ({} bytes of answers wait to be written)", backlog_bytes_);
}

// Cuts input bytes into lines. A line longer than the limit is dropped
// without being buffered whole and reported once, at its newline.
class StdioTransport::LineAssembler {
 public:
  explicit LineAssembler(std::size_t max_line_bytes) : max_line_bytes_(max_line_bytes) {}

  // Returns how many bytes it took: all of them, or fewer when `stop` says
  // so after a line was handed out; the caller feeds the rest later.
  template <typename Stop>
  std::size_t Feed(const char* data, std::size_t size, const Callbacks& callbacks,
                   const Stop& stop) {
    std::size_t start = 0;
    while (start < size) {
      const char* nl = static_cast<const char*>(memchr(data + start, '\n', size - start));
      const std::size_t end = nl ? static_cast<std::size_t>(nl - data) : size;
      if (!discarding_) {
        if (line_.size() + (end - start) > max_line_bytes_) {
          discarding_ = true;
          line_.clear();
          line_.shrink_to_fit();
        } else {
          line_.append(data + start, end - start);
        }
      }
      if (!nl) break;
      if (discarding_) {
        discarding_ = false;
        if (callbacks.on_oversized_line) callbacks.on_oversized_line();
      } else {
        Deliver(callbacks);
      }
      start = end + 1;
      if (stop()) return start;
    }
    return size;
  }

  // A last line without its newline still counts.
  void End(const Callbacks& callbacks) {
    if (discarding_) {
      discarding_ = false;
      if (callbacks.on_oversized_line) callbacks.on_oversized_line();
    } else {
      Deliver(callbacks);
    }
  }

 private:
  void Deliver(const Callbacks& callbacks) {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (!line_.empty()) callbacks.on_line(std::move(line_));
    line_ = std::string();
  }

  const std::size_t max_line_bytes_;
  std::string line_;
  bool discarding_ = false;  // inside a line that is already too long
};

bool StdioTransport::ReadLoop(const Callbacks& callbacks, std::size_t max_line_bytes) {
  std::vector<char> buf(kReadChunkBytes);
  LineAssembler lines(max_line_bytes);
  std::size_t begin = 0;  // buf[begin, end) was read and not yet fed
  std::size_t end = 0;
  const auto blocked = [this] { return InputBlocked(); };
  for (;;) {
    WaitWhileInputBlocked();
    if (begin < end) {
      begin += lines.Feed(buf.data() + begin, end - begin, callbacks, blocked);
      continue;
    }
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
    begin = 0;
    end = static_cast<std::size_t>(n);
  }
  lines.End(callbacks);
  return true;
}

// Reads the input on an event loop: one wait for input at a time, and after
// it one read, which cannot block since the descriptor was seen readable
// just before (the descriptor's own blocking mode is left as the host set
// it). The loop reports readiness as an edge, so each wait is backed by a
// direct look; a wait that the look makes redundant is cancelled, and its
// handler, which runs either way, looks again before it reads. Everything
// runs on one strand, so a wait's handler never runs while Arm still works
// on the descriptor.
struct StdioTransport::LoopReader : std::enable_shared_from_this<LoopReader> {
  LoopReader(StdioTransport& owner, const asio::any_io_executor& executor, Callbacks line_callbacks,
             std::function<void(bool)> end_callback, std::size_t max_line_bytes)
      : transport(owner),
        descriptor(asio::make_strand(executor)),
        callbacks(std::move(line_callbacks)),
        on_end(std::move(end_callback)),
        lines(max_line_bytes),
        buf(kReadChunkBytes) {}

  void Arm() {
    // Lines already read go first; input may block again after any of them.
    while (begin < end && !transport.InputBlocked()) {
      if (transport.reading_stopped_.load()) return;
      begin += lines.Feed(buf.data() + begin, end - begin, callbacks,
                          [this] { return transport.InputBlocked(); });
    }
    if (transport.InputBlocked()) {
      // Parked on the blocking pool, not on a worker of the event loop.
      asio::post(util::BlockingPool(), [self = shared_from_this()] {
        self->transport.WaitWhileInputBlocked();
        asio::post(self->descriptor.get_executor(), [self] { self->Arm(); });
      });
      return;
    }
    // Queuing a wait re-arms the descriptor with the kernel, which then also
    // reports bytes that arrived before the wait: no look of our own first.
    descriptor.async_wait(
        asio::posix::descriptor_base::wait_read,
        [self = shared_from_this()](const std::error_code&) { self->ReadOnce(); });
    if (restore_blocking_mode) {
      // The executor makes a descriptor non-blocking when it first waits on
      // it. Standard input's open file may be shared with the host (a
      // terminal's is shared with the shell), so its mode goes back to what
      // the host set; reading never relies on it.
      restore_blocking_mode = false;
      int off = 0;
      ioctl(transport.in_fd_, FIONBIO, &off);
    }
  }

  void ReadOnce() {
    if (transport.reading_stopped_.load()) return;
    const ssize_t n = ReadWithoutWaiting();
    if (n < 0 && WouldBlock(errno)) {
      Arm();
      return;
    }
    if (n <= 0) {
      lines.End(callbacks);
      Finish(n == 0);
      return;
    }
    begin = 0;
    end = static_cast<std::size_t>(n);
    Arm();
  }

  // One read that cannot block a worker, whatever the descriptor's mode: the
  // kernel is asked not to wait (RWF_NOWAIT: one call), or, for a kind of
  // file that cannot promise that (a terminal), the read follows a direct
  // look that found bytes. Fails with EAGAIN when nothing is there (a wait's
  // completion can repeat news that an earlier read already took).
  ssize_t ReadWithoutWaiting() {
    const int fd = transport.in_fd_;
    ssize_t n = -1;
    if (!no_wait_unsupported) {
      iovec piece{buf.data(), buf.size()};
      do {
        n = preadv2(fd, &piece, 1, -1, RWF_NOWAIT);
      } while (n < 0 && errno == EINTR);
      if (n >= 0 || !NoWaitUnsupported(errno)) return n;
      no_wait_unsupported = true;
    }
    pollfd probe{fd, POLLIN, 0};
    if (poll(&probe, 1, 0) <= 0 || probe.revents == 0) {
      errno = EAGAIN;
      return -1;
    }
    do {
      n = read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void Finish(bool clean) {
    // The descriptor stays open: it is the process's standard input.
    descriptor.release();
    std::function<void(bool)> callback = std::move(on_end);
    callback(clean);
  }

  StdioTransport& transport;
  asio::posix::stream_descriptor descriptor;
  Callbacks callbacks;
  std::function<void(bool)> on_end;
  LineAssembler lines;
  std::vector<char> buf;
  std::size_t begin = 0;  // buf[begin, end) was read and not yet fed
  std::size_t end = 0;
  bool no_wait_unsupported = false;
  // Set while the host's blocking mode is still to be put back after the
  // first wait; never set when the host made the descriptor non-blocking.
  bool restore_blocking_mode = false;
};

bool StdioTransport::ReadOn(const asio::any_io_executor& executor, Callbacks callbacks,
                            std::function<void(bool clean)> on_end, std::size_t max_line_bytes) {
  // Regular files and /dev/null cannot be waited on; they need ReadLoop.
  const int probe = epoll_create1(EPOLL_CLOEXEC);
  if (probe < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  const bool waitable = epoll_ctl(probe, EPOLL_CTL_ADD, in_fd_, &event) == 0;
  close(probe);
  if (!waitable) return false;
  auto reader = std::make_shared<LoopReader>(*this, executor, std::move(callbacks),
                                             std::move(on_end), max_line_bytes);
  const int flags = fcntl(in_fd_, F_GETFL);
  reader->restore_blocking_mode = flags >= 0 && (flags & O_NONBLOCK) == 0;
  std::error_code error;
  reader->descriptor.assign(in_fd_, error);
  if (error) return false;
  asio::post(reader->descriptor.get_executor(), [reader] { reader->Arm(); });
  return true;
}

void StdioTransport::StopReading() { reading_stopped_.store(true); }

bool StdioTransport::InputBlocked() const {
  std::lock_guard lock(mu_);
  return InputBlockedLocked();
}

bool StdioTransport::InputBlockedLocked() const {
  return (backlog_bytes_ > max_backlog_bytes_ || input_paused_) && !output_closed_.load();
}

void StdioTransport::SetInputPaused(bool paused) {
  {
    std::lock_guard lock(mu_);
    input_paused_ = paused;
  }
  if (!paused) drained_.notify_all();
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
  // `line` was moved only when it was queued, which returned above.
  const std::size_t written =
      WriteOut(line, /*may_wait=*/false);  // NOLINT(bugprone-use-after-move)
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
      if (!may_wait && NoWaitUnsupported(errno)) {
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
