// ChurnPeer: a loopback HTTP/1.1 gateway that ends idle keep-alive
// connections the way real servers and proxies do: after an idle time it
// closes them, resets them, or sends an unsolicited 408 and closes. Requests
// it reads in full are answered at once, each with its own sequence number,
// so a client that takes bytes from an idle connection as an answer, or
// sends a request twice, is caught.
//
// Answers: GET /v2/data/indexed-row-count -> {"data":{"indexed_row_count":N}};
// POST /v2/data/scan -> {"data":{"data":[{"id":"rN"}]}}; anything else 404.
//
// Threading: one thread accepts, one serves each connection; every public
// method may be called from any thread. The destructor stops and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

class ChurnPeer {
 public:
  enum class Mode {
    kKeep,       // idle connections stay open
    kIdleClose,  // closed (FIN) after the idle time that follows an answer
    kIdleReset,  // reset (RST) after the idle time
    kIdle408,    // "408 Request Timeout" sent, then closed, after the idle time
  };
  struct Options {
    Mode mode = Mode::kKeep;
    // The idle time is drawn anew for every wait, evenly in [min, max].
    std::chrono::milliseconds idle_min{0};
    std::chrono::milliseconds idle_max{50};
  };

  struct Request {
    std::string method;
    std::string path;  // without the query
    std::string body;
    int connection = 0;  // connections are numbered from 1 in accept order
  };

  explicit ChurnPeer(Options options);
  ~ChurnPeer();
  ChurnPeer(const ChurnPeer&) = delete;
  ChurnPeer& operator=(const ChurnPeer&) = delete;

  std::string base_url() const;
  std::vector<Request> requests() const;
  std::size_t connections() const { return connections_.load(); }
  // Idle connections ended so far (closed, reset or sent a 408).
  std::size_t idle_ends() const { return idle_ends_.load(); }
  // Waits until at least `n` idle connections were ended; false on time-out.
  bool WaitForIdleEnds(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Accept();
  void Serve(int fd, int connection);

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> idle_ends_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::size_t serving_ = 0;  // connection threads still running; guarded by mu_
  std::thread acceptor_;
};

}  // namespace tarnwick::testing
