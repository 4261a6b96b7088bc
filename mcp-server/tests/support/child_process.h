// Starts a test's child program the way both programs' tests need it: with
// only the given environment plus PATH and HOME inherited from the test, and
// with the given descriptors as its stdin, stdout and stderr. SIGPIPE is back
// at its default in the child. Throws std::runtime_error when fork fails.
#pragma once

#include <functional>
#include <map>
#include <string>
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

}  // namespace tarnwick::testing
