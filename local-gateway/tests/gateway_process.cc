/*
 * Starts the gateway binary as a child with stdout and stderr on pipes, either to collect a whole
 * run or to keep it up for a test. Both ways go through Spawn, which leaves the caller the read
 * ends and the pid. A kept process counts as ready once its first stdout line, the URL, has been
 * read. Stderr is drained on a second thread throughout, so a full pipe cannot block the child.
 */
#include "gateway_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "child_process.h"

namespace tarnwick::testing {
namespace {

std::string& GatewayBinary() {
  static std::string binary = TARNWICK_LOCAL_GATEWAY_BINARY;
  return binary;
}

struct Spawned {
  int pid;
  int out_fd;
  int err_fd;
};

Spawned Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  signal(SIGPIPE, SIG_IGN);
  int out[2], err[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold back
  // end of file.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const int pid = SpawnChild({.binary = GatewayBinary(),
                              .args = args,
                              .env = env,
                              .stdout_fd = out[1],
                              .stderr_fd = err[1]});
  // With the write ends still open here, ReadAll would never see end of file.
  close(out[1]);
  close(err[1]);
  return {pid, out[0], err[0]};
}

std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

void UseGatewayBinary(const std::string& path) { GatewayBinary() = path; }

GatewayRun RunGatewayToEnd(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  const Spawned child = Spawn(args, env);
  GatewayRun run;
  std::thread err_reader([&] { run.err = ReadAll(child.err_fd); });
  run.out = ReadAll(child.out_fd);
  err_reader.join();
  close(child.out_fd);
  close(child.err_fd);
  int status = 0;
  // Reaped only after both pipes have ended; waiting first could hang on a child blocked by a full
  // pipe.
  waitpid(child.pid, &status, 0);
  run.exit_code = DecodeExitStatus(status);
  return run;
}

GatewayProcess::GatewayProcess(const std::filesystem::path& data_dir, const std::string& api_key,
                               const std::vector<std::string>& extra_args) {
  std::vector<std::string> args = {"--listen",  "127.0.0.1:0", "--data-dir",  data_dir.string(),
                                   "--api-key", api_key,       "--log-level", "warn"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const Spawned child = Spawn(args, {});
  pid_ = child.pid;
  stdout_fd_ = child.out_fd;
  stderr_fd_ = child.err_fd;
  stderr_.Start(stderr_fd_);

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    // One byte at a time, so nothing after the newline is consumed and Stop can still collect it.
    if (read(stdout_fd_, &c, 1) != 1) break;
    line.push_back(c);
  }
  if (line.empty() || line.back() != '\n') {
    ADD_FAILURE() << "the gateway printed no URL line; stderr: " << Stderr();
    return;
  }
  line.pop_back();
  base_url_ = line;
  port_ = std::atoi(line.substr(line.rfind(':') + 1).c_str());
}

GatewayProcess::~GatewayProcess() {
  if (!exited_) Stop(SIGTERM);
  stderr_.Join();
  close(stdout_fd_);
  close(stderr_fd_);
}

int GatewayProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  kill(pid_, signal);
  const int status = WaitForExit(pid_, timeout);
  // Set on a time-out too, so the destructor does not signal this pid again.
  exited_ = true;
  if (status >= 0) stdout_rest_ = ReadAll(stdout_fd_);
  return status;
}

std::string GatewayProcess::Stderr() { return stderr_.Text(); }

}  // namespace tarnwick::testing
