// A loopback port that refuses connections for as long as the object lives:
// a TCP socket bound to a port the system picks, never listening. Holding the
// socket keeps another test's server from taking the port in the meantime,
// which a port freed by a stopped server cannot promise.
#pragma once

#include <string>

namespace tarnwick::testing {

class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tarnwick::testing
