/*
 * Starts a program as a child process with chosen arguments, environment and standard descriptors,
 * and returns its pid. The strings are built first and the pointer arrays refer into them, so the
 * strings must not change before execve. In the child, a refusing hook or a failed execve ends
 * with status 127.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tarnwick::testing {

int SpawnChild(const ChildOptions& options) {
  std::vector<std::string> env_strings;
  for (const char* keep : {"PATH", "HOME"}) {
    if (const char* v = std::getenv(keep); v && !options.env.count(keep)) {
      env_strings.push_back(std::string(keep) + "=" + v);
    }
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<std::string> argv_strings{options.binary};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  // Built before fork: the child of a threaded test should not allocate.
  std::vector<char*> argv, envp;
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
    // Runs after the descriptors are in place, so the hook can still alter them.
    if (options.in_child && !options.in_child()) _exit(127);
    // An ignored signal stays ignored across execve.
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace tarnwick::testing
