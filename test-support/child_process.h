// Starts a test's child program the way both programs' tests need it: with
// only the given environment plus PATH and HOME inherited from the test, and
// with the given descriptors as its stdin, stdout and stderr. SIGPIPE is back
// at its default in the child. Throws std::runtime_error when fork fails.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

struct ChildOptions {
  std::string binary;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Descriptors that become 0, 1 and 2 in the child; a negative stdin means
  // /dev/null.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Runs in the child once its stdio is in place, just before exec; returning
  // false ends the child with status 127.
  std::function<bool()> in_child;
};

// The child's pid.
int SpawnChild(const ChildOptions& options);

// The exit code of a waitpid status, 128 + n for a child killed by signal n.
int DecodeExitStatus(int status);

// Waits for the child to end and returns its decoded status; past `timeout`
// the child is killed (SIGKILL), reaped, and -1 returned.
int WaitForExit(int pid, std::chrono::milliseconds timeout);

// Everything read from a descriptor (a child's stderr) by a thread of its own
// until end of input, so the child never blocks on a full pipe. Text() may be
// called from any thread meanwhile. The descriptor stays the caller's; Join()
// (or the destructor) waits for end of input.
class DrainedOutput {
 public:
  DrainedOutput() = default;
  ~DrainedOutput() { Join(); }
  DrainedOutput(const DrainedOutput&) = delete;
  DrainedOutput& operator=(const DrainedOutput&) = delete;

  // Starts reading `fd`; once per object.
  void Start(int fd);
  void Join();
  std::string Text();

 private:
  std::thread thread_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace tarnwick::testing
