// RawPeer: a scripted HTTP/1.1 peer on 127.0.0.1 for the faults a real
// server does not make on request. It accepts one connection at a time,
// reads each request in full (head, then a Content-Length body) and plays
// the next step of its script on it: answer and keep the connection, close
// without answering, reset, or send given bytes and close. Once the script
// is used up every further request is closed unanswered.
//
// Threading: one background thread serves the connections; every public
// method may be called from any thread. The destructor stops the thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

class RawPeer {
 public:
  struct Step {
    enum class Action {
      kAnswer,  // send `bytes` (a whole response) and keep the connection open
      kClose,   // close without a byte of answer
      kReset,   // close with a TCP reset
      kSend,    // send `bytes`, then close
    };
    Action action = Action::kClose;
    std::string bytes;
  };

  // A keep-alive 200 answer with a JSON body.
  static Step Answer(const std::string& json_body);
  static Step Close() { return {Step::Action::kClose, {}}; }

  explicit RawPeer(std::vector<Step> script);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string base_url() const;
  // Request lines ("POST /v2/data/delete HTTP/1.1") of the requests read in
  // full, in order.
  std::vector<std::string> request_lines() const;
  std::size_t connections() const { return connections_.load(); }

 private:
  void Serve();
  void ServeConnection(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<Step> script_;
  std::size_t next_step_ = 0;  // serving thread only
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> request_lines_;
  std::thread thread_;
};

}  // namespace tarnwick::testing
