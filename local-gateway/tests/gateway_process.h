// Runs the built tarnwick-local-gateway binary for whole-product tests and
// benchmarks: started on 127.0.0.1 port 0 with a given data directory and key,
// it is ready once its URL line has been read. Stderr is drained in the
// background. Not thread-safe: one test thread drives one process.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace tarnwick::testing {

// The gateway binary that is started: the one built beside the tests unless
// a benchmark names another (to compare builds in one run).
void UseGatewayBinary(const std::string& path);

struct GatewayRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the binary with exactly these arguments and environment (plus PATH and
// HOME) to its end; for options that make it exit at once.
GatewayRun RunGatewayToEnd(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {});

class GatewayProcess {
 public:
  // Fails the calling test (and leaves base_url() empty) when no URL line
  // arrives within 15 s. `extra_args` follow the usual ones.
  GatewayProcess(const std::filesystem::path& data_dir, const std::string& api_key,
                 const std::vector<std::string>& extra_args = {});
  // Sends SIGTERM if still running and waits for the end.
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }
  int pid() const { return pid_; }

  // Sends `signal` and waits; the exit status, 128 + n when killed by signal
  // n, or -1 on time-out (the process is then killed).
  int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Everything the process wrote to stdout after the URL line (after Stop).
  const std::string& stdout_after_url() const { return stdout_rest_; }
  std::string Stderr();

 private:
  int pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string base_url_;
  int port_ = 0;
  std::string stdout_rest_;
  bool exited_ = false;
  DrainedOutput stderr_;
};

}  // namespace tarnwick::testing
