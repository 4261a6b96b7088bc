// The local gateway under hostile clients, on loopback, one fresh gateway per
// scenario: how long an ordinary request waits while 300 connections send
// their heads a byte a second for 25 s, or while 300 kept-alive connections
// sit idle; how much of a head without a newline the gateway takes and what
// it costs in memory; what a 60 MiB JSON body of empty arrays costs; how long
// a 1 GiB body declared with Content-Length takes to be refused. Each given
// gateway binary runs every scenario in turn, so builds compare in one run.
//
//   gateway_hostile_clients_bench [gateway_binary ...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "proc_stats.h"

using namespace tarnwick::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kKey[] = "bench-key";

// Callers return on false, so a gateway that fails to start costs its scenario but main still goes
// on to the next one.
bool Started(const GatewayProcess& gateway) {
  if (gateway.base_url().empty()) std::printf("  (the gateway did not start; scenario skipped)\n");
  return !gateway.base_url().empty();
}

// Returns a blocking socket that the caller must close, or -1 when the connection is refused.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Request(const std::string& extra = "") {
  return std::string("GET /v2/data/schema HTTP/1.1\r\nHost: 127.0.0.1\r\napi-key: ") + kKey +
         "\r\n" + extra + "\r\n";
}

// Seconds until the first byte of an answer to an ordinary request on a new
// connection, or -1 when none comes within `limit`.
double TimeOneRequest(int port, std::chrono::seconds limit) {
  // The clock starts before the connection is made, so a delay in connecting counts as part of the
  // wait.
  const auto start = Clock::now();
  const int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string request = Request("Connection: close\r\n");
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
  char c;
  // A socket also polls as readable when the peer closes it. Reading one byte tells the two apart:
  // recv gives 0 on a close, and that counts as unanswered.
  const bool answered = ready > 0 && ::recv(fd, &c, 1, 0) == 1;
  ::close(fd);
  return answered ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// Takes the vector by value because it erases and sorts. Comparing with -1.0 exactly is sound,
// since TimeOneRequest returns that very constant and no computed duration is negative.
void ReportLatencies(const char* what, std::vector<double> seconds) {
  const auto unanswered = std::count(seconds.begin(), seconds.end(), -1.0);
  std::erase(seconds, -1.0);
  std::sort(seconds.begin(), seconds.end());
  if (seconds.empty()) {
    std::printf("  %s: %zu requests, none answered within 30 s\n", what,
                static_cast<std::size_t>(unanswered));
    return;
  }
  // The median is the element at size / 2: the third of five, or the upper of the middle two when
  // the count is even.
  std::printf("  %s: %zu answered, %ld unanswered within 30 s; median %.3f s, max %.3f s\n", what,
              seconds.size(), static_cast<long>(unanswered), seconds[seconds.size() / 2],
              seconds.back());
}

void SlowHeads(const std::filesystem::path& root) {
  GatewayProcess gateway(root / "slow", kKey);
  if (!Started(gateway)) return;
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) slow.push_back(Connect(gateway.port()));
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // The head is 102 bytes long and has no closing blank line, so at a byte a second it lasts
    // about 102 s. That outlives the 25 s window plus a last probe that waits its full 30 s, and
    // the heads stay unfinished throughout.
    const std::string head = "GET /v2/data/schema HTTP/1.1\r\nX-Slow: " + std::string(64, 's');
    for (std::size_t i = 0; !done && i < head.size(); ++i) {
      // MSG_DONTWAIT keeps one connection with a full buffer from holding up the other 299, and
      // MSG_NOSIGNAL keeps a connection the gateway has closed from killing the benchmark with
      // SIGPIPE.
      for (int fd : slow) ::send(fd, head.data() + i, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  std::vector<double> latencies;
  const auto end = Clock::now() + std::chrono::seconds(25);
  // The window limits when a probe may start, not when it ends. Probes run one at a time, so slow
  // answers mean fewer samples.
  while (Clock::now() < end) {
    latencies.push_back(TimeOneRequest(gateway.port(), std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  done = true;
  // The thread must be joined before the sockets are closed, because it still sends on them; a
  // closed descriptor number could be reused for something else. The join takes up to about a
  // second, the length of the thread's sleep.
  trickle.join();
  ReportLatencies("ordinary requests while 300 heads trickle in at 1 byte/s for 25 s", latencies);
  for (int fd : slow) ::close(fd);
}

void IdleKeptAlive(const std::filesystem::path& root) {
  GatewayProcess gateway(root / "idle", kKey);
  if (!Started(gateway)) return;
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    const int fd = Connect(gateway.port());
    // A complete request, whose answer is left unread: the connection has been served once and
    // then stays open with nothing more to ask.
    const std::string request = Request();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    idle.push_back(fd);
  }
  // Gives the gateway time to answer all 300, so that the probes meet idle connections rather than
  // a burst of requests.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<double> latencies;
  for (int i = 0; i < 5; ++i) {
    latencies.push_back(TimeOneRequest(gateway.port(), std::chrono::seconds(30)));
  }
  ReportLatencies("ordinary requests beside 300 idle kept-alive connections", latencies);
  for (int fd : idle) ::close(fd);
}

void EndlessHead(const std::filesystem::path& root) {
  GatewayProcess gateway(root / "head", kKey);
  if (!Started(gateway)) return;
  const int fd = Connect(gateway.port());
  // With this timeout a send blocked for 10 s fails and ends the loop below. Otherwise a gateway
  // that stopped reading without closing the connection would hang the benchmark.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  const std::string block(1 << 20, 'a');
  std::size_t sent = static_cast<std::size_t>(::send(fd, "GET /", 5, MSG_NOSIGNAL));
  // The cap is 256 MiB, so a printed figure of about 256 means the gateway did not refuse at all.
  // What is counted is what the kernel accepted, which includes bytes still in socket buffers.
  while (sent < (std::size_t{256} << 20)) {
    const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::printf(
      "  head without a newline: %.1f MiB taken before the gateway refused; gateway peak "
      "RSS %.1f MiB\n",
      static_cast<double>(sent) / (1 << 20), StatusKiB(gateway.pid(), "VmHWM") / 1024.0);
  ::close(fd);
}

// Sends `head` and then up to `body_size` bytes of `fill`, stopping when an
// answer arrives; returns the status line and the seconds to it.
std::pair<std::string, double> SendBody(int port, const std::string& head, std::size_t body_size,
                                        const std::string& body) {
  const auto start = Clock::now();
  const int fd = Connect(port);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::size_t sent = 0;
  std::string answer;
  while (answer.empty()) {
    // Waits for both directions at once, so an answer that comes in the middle of the upload is
    // noticed. The read is tried first, which ends the sending as soon as the gateway refuses.
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    if (p.revents & POLLIN) {
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.assign(buf, static_cast<std::size_t>(n));
    } else if (sent < body_size) {
      const std::size_t chunk = std::min(body.size(), body_size - sent);
      const ssize_t n = ::send(fd, body.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
      // EAGAIN only means the socket buffer is full again; the loop goes back to poll. Other
      // errors end the exchange with an empty answer.
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    } else {
      // Once the whole body is out, only readability is awaited. The socket would usually still be
      // writable, so polling for both would return at once and spin.
      pollfd r{fd, POLLIN, 0};
      if (::poll(&r, 1, 60000) <= 0) break;
    }
  }
  ::close(fd);
  // With no answer the status is an empty string, and the seconds are the time until the exchange
  // was given up.
  return {answer.substr(0, answer.find('\r')),
          std::chrono::duration<double>(Clock::now() - start).count()};
}

void JsonBodies(const std::filesystem::path& root) {
  {
    // VmHWM is a high-water mark that does not fall during a process's life, so each body gets its
    // own gateway; a shared one would carry the first peak into the second figure.
    GatewayProcess gateway(root / "values", kKey);
    if (!Started(gateway)) return;
    // Each ",[]" adds 3 bytes, so 60 MiB holds about 21 million empty arrays: little text, but a
    // great many values for a parser to build.
    std::string body = "{\"data\": [[]";
    while (body.size() < (std::size_t{60} << 20)) body += ",[]";
    body += "]}";
    const std::string head =
        std::string("POST /v2/data/embedding HTTP/1.1\r\nHost: x\r\napi-key: ") + kKey +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    const auto [status, seconds] = SendBody(gateway.port(), head, body.size(), body);
    std::printf(
        "  60 MiB JSON body of empty arrays: '%s' after %.2f s; gateway peak RSS %.1f MiB\n",
        status.c_str(), seconds, StatusKiB(gateway.pid(), "VmHWM") / 1024.0);
  }
  {
    GatewayProcess gateway(root / "large", kKey);
    if (!Started(gateway)) return;
    const std::size_t size = std::size_t{1} << 30;
    const std::string head =
        std::string("POST /v2/data/search HTTP/1.1\r\nHost: x\r\napi-key: ") + kKey +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) +
        "\r\n\r\n";
    // The same 1 MiB block of spaces is sent again and again, so the client need not hold a
    // gibibyte itself.
    const auto [status, seconds] = SendBody(gateway.port(), head, size, std::string(1 << 20, ' '));
    std::printf(
        "  1 GiB JSON body with Content-Length: '%s' after %.2f s; gateway peak RSS %.1f "
        "MiB\n",
        status.c_str(), seconds, StatusKiB(gateway.pid(), "VmHWM") / 1024.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> binaries(argv + 1, argv + argc);
  // The empty name stands for the gateway built beside the benchmark, so the loop runs once even
  // without arguments.
  if (binaries.empty()) binaries.push_back("");
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/gateway-hostile-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  for (const auto& binary : binaries) {
    if (!binary.empty()) UseGatewayBinary(binary);
    std::printf("%s\n", binary.empty() ? "gateway built beside this benchmark" : binary.c_str());
    std::fflush(stdout);
    SlowHeads(root);
    IdleKeptAlive(root);
    EndlessHead(root);
    JsonBodies(root);
    std::fflush(stdout);
  }
  std::filesystem::remove_all(root);
  return 0;
}
