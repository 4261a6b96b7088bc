/*
 * Serves connections one after another on a single background thread. Serve accepts one and hands
 * it to ServeConnection, which reads whole requests, logs each request line and plays one script
 * step for each, returning only when the connection is over. The script position carries over from
 * one connection to the next. The same stop flag ends the wait for a connection and the wait for
 * bytes, so the destructor's join can return shortly after the flag is set.
 */
#include "raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>

#include "http_peer_io.h"

namespace tarnwick::testing {
namespace {

constexpr int kPollMs = 50;

// Waits for `fd` to be readable, giving up when the peer is stopping.
bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready > 0) return true;
    // A signal only interrupts the wait, which then starts again; another poll failure ends it.
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

RawPeer::Step RawPeer::Answer(const std::string& json_body) {
  return {Step::Action::kAnswer,
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(json_body.size()) + "\r\n\r\n" + json_body};
}

RawPeer::RawPeer(std::vector<Step> script) : script_(std::move(script)) {
  listen_fd_ = ListenOnLoopback(16, &port_, "RawPeer");
  thread_ = std::thread([this] { Serve(); });
}

RawPeer::~RawPeer() {
  stopping_ = true;
  // The thread polls listen_fd_, so the descriptor stays open until the join is done.
  thread_.join();
  ::close(listen_fd_);
}

std::string RawPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RawPeer::request_lines() const {
  std::lock_guard lock(mu_);
  return request_lines_;
}

void RawPeer::Serve() {
  while (WaitReadable(listen_fd_, stopping_)) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    ServeConnection(fd);
  }
}

void RawPeer::ServeConnection(int fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    // One whole request: the head, then as many body bytes as it declares.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!WaitReadable(fd, stopping_)) return (void)::close(fd);
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return (void)::close(fd);
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t total = head_end + 4 + ContentLength(buffer.substr(0, head_end + 2));
    while (buffer.size() < total) {
      if (!WaitReadable(fd, stopping_)) return (void)::close(fd);
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return (void)::close(fd);
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      // Logged before the step is played, so a client that has seen the outcome finds its line
      // here.
      request_lines_.push_back(buffer.substr(0, buffer.find("\r\n")));
    }
    buffer.erase(0, total);

    const Step step = next_step_ < script_.size() ? script_[next_step_++] : Close();
    switch (step.action) {
      case Step::Action::kAnswer:
        SendAll(fd, step.bytes);
        // Goes back to reading on the same connection; the other steps break out to the close
        // below.
        continue;
      case Step::Action::kSend:
        SendAll(fd, step.bytes);
        break;
      case Step::Action::kReset: {
        // Lingering for 0 seconds makes close send an RST instead of a FIN.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      case Step::Action::kClose:
        break;
    }
    ::close(fd);
    return;
  }
}

}  // namespace tarnwick::testing
