/*
 * Plays a gateway on a loopback port with one accept loop and one detached thread per connection.
 * Each connection thread gathers bytes in a buffer, cuts whole requests off its front, logs them
 * and answers by route, until the client leaves, an idle time runs out or the peer stops. One
 * mutex guards the request log and the count of running threads, and its condition variable
 * reports both ended idle connections and finished threads. Waits for input are short polls, so
 * the stop flag is noticed soon.
 */
#include "churn_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>
#include <string_view>

#include "http_peer_io.h"

namespace tarnwick::testing {
namespace {

constexpr int kStopPollMs = 50;

std::string Answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

ChurnPeer::ChurnPeer(Options options) : options_(options) {
  listen_fd_ = ListenOnLoopback(1024, &port_, "ChurnPeer");
  acceptor_ = std::thread([this] { Accept(); });
}

ChurnPeer::~ChurnPeer() {
  stopping_ = true;
  acceptor_.join();
  // Connection threads are detached (a churn run makes thousands); each
  // sees `stopping_` within a poll interval.
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return serving_ == 0; });
  ::close(listen_fd_);
}

std::string ChurnPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ChurnPeer::Request> ChurnPeer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool ChurnPeer::WaitForIdleEnds(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // idle_ends_ is atomic but raised under mu_, so a rise cannot slip in between this check and the
  // wait and leave the caller sleeping.
  return changed_.wait_for(lock, timeout, [&] { return idle_ends_.load() >= n; });
}

void ChurnPeer::Accept() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kStopPollMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int connection = static_cast<int>(++connections_);
    {
      // Counted before the thread starts: were the thread to count itself, the destructor could
      // see 0 and free the object under it.
      std::lock_guard lock(mu_);
      ++serving_;
    }
    std::thread([this, fd, connection] {
      Serve(fd, connection);
      // Notifying with the lock held keeps the destructor from waking and destroying changed_
      // before this call is over.
      std::lock_guard lock(mu_);
      --serving_;
      changed_.notify_all();
    }).detach();
  }
}

void ChurnPeer::Serve(int fd, int connection) {
  std::minstd_rand random(static_cast<unsigned>(connection));
  std::uniform_int_distribution<long> idle_ms(options_.idle_min.count(), options_.idle_max.count());
  std::string buffer;
  char chunk[65536];
  // Reads until `buffer` holds `size` bytes. With an idle limit, gives up
  // (returning false with `idle` set) when no byte came for that long.
  auto fill = [&](std::size_t size, long idle_limit_ms, bool& idle) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idle_limit_ms);
    while (buffer.size() < size) {
      if (stopping_.load()) return false;
      // Waits are cut into pieces of at most 50 ms to recheck the stop flag: an idle limit of 120
      // ms without a byte is waited out in polls of about 50, 50 and 20.
      long wait = kStopPollMs;
      if (idle_limit_ms >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
          idle = true;
          return false;
        }
        wait = std::min<long>(wait, left);
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait)) <= 0) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  };
  for (int served = 0;; ++served) {
    bool idle = false;
    std::size_t head_end;
    // A new connection waits for its first request as long as it takes: only
    // a connection that has answered is idle.
    const long limit = options_.mode == Mode::kKeep || served == 0 ? -1 : idle_ms(random);
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Only a connection with no byte of a request waiting counts as idle.
      const bool fresh = buffer.empty();
      if (!fill(buffer.size() + 1, fresh ? limit : -1, idle)) break;
    }
    // No head end here means fill gave up: idle is set when the idle time ran out, and clear when
    // the client closed, the connection failed or the peer is stopping.
    if (head_end == std::string::npos) {
      if (idle) {
        if (options_.mode == Mode::kIdleReset) {
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else if (options_.mode == Mode::kIdle408) {
          SendAll(fd,
                  "HTTP/1.1 408 Request Timeout\r\nContent-Type: application/json\r\n"
                  "Connection: close\r\nContent-Length: 25\r\n\r\n{\"detail\":\"idle timeout\"}");
        }
        ::close(fd);
        {
          // Counted after the close, so a caller released by WaitForIdleEnds knows the connection
          // has already been ended on this side.
          std::lock_guard lock(mu_);
          ++idle_ends_;
        }
        changed_.notify_all();
        return;
      }
      ::close(fd);
      return;
    }
    // The 4 skips the blank line, and the 2 keeps the last header's CRLF. With head_end 120 and 15
    // declared bytes, total is 139 and the body is the 15 bytes from 124.
    const std::size_t total = head_end + 4 + ContentLength(buffer.substr(0, head_end + 2));
    if (!fill(total, -1, idle)) return (void)::close(fd);
    Request request;
    const std::string line = buffer.substr(0, buffer.find("\r\n"));
    request.method = line.substr(0, line.find(' '));
    request.path = line.substr(line.find(' ') + 1);
    request.path = request.path.substr(0, request.path.find_first_of(" ?"));
    request.body = buffer.substr(head_end + 4, total - head_end - 4);
    request.connection = connection;
    buffer.erase(0, total);
    std::size_t seq;
    {
      std::lock_guard lock(mu_);
      // Logged before the answer goes out, so a client holding an answer finds its request in
      // requests(). The size after the push is the sequence number, and requests answered 404 use
      // up numbers too.
      requests_.push_back(request);
      seq = requests_.size();
    }
    if (request.method == "GET" && request.path == "/v2/data/indexed-row-count") {
      SendAll(fd, Answer(200, "{\"data\":{\"indexed_row_count\":" + std::to_string(seq) + "}}"));
    } else if (request.method == "POST" && request.path == "/v2/data/scan") {
      SendAll(fd, Answer(200, "{\"data\":{\"data\":[{\"id\":\"r" + std::to_string(seq) + "\"}]}}"));
    } else {
      SendAll(fd, Answer(404, "{\"detail\":\"no route\"}"));
    }
  }
}

}  // namespace tarnwick::testing
