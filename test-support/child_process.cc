/*
 * Forks and execs a child with chosen descriptors and environment, then helps the test follow it
 * to its end. SpawnChild returns a pid that the caller must reap, for instance through
 * WaitForExit, while DrainedOutput collects one of the child's output pipes on a separate thread.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tarnwick::testing {

int SpawnChild(const ChildOptions& options) {
  std::vector<std::string> env_strings;
  for (const char* keep : {"PATH", "HOME"}) {
    // An explicit entry wins over the inherited one, so no name is listed twice.
    if (const char* v = std::getenv(keep); v && !options.env.count(keep)) {
      env_strings.push_back(std::string(keep) + "=" + v);
    }
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<std::string> argv_strings{options.binary};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  // Built before fork: the child of a threaded test should not allocate.
  std::vector<char*> argv, envp;
  // These pointers refer into the string vectors, which must not change from here until execve.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const int pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = options.stdin_fd >= 0 ? options.stdin_fd : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(options.stdout_fd, 1);
    dup2(options.stderr_fd, 2);
    if (options.in_child && !options.in_child()) _exit(127);
    // An ignored signal stays ignored across exec, and test helpers ignore SIGPIPE in the parent.
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed; _exit skips the exit handlers and stdio buffers copied from
    // the test.
    _exit(127);
  }
  return pid;
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 137.
int DecodeExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int WaitForExit(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return DecodeExitStatus(status);
}

void DrainedOutput::Start(int fd) {
  thread_ = std::thread([this, fd] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      // Zero is end of input and a negative value an error; both end the thread.
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

void DrainedOutput::Join() {
  if (thread_.joinable()) thread_.join();
}

std::string DrainedOutput::Text() {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace tarnwick::testing
