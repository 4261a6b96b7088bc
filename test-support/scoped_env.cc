/*
 * Saves the old value before overwriting it, so nested objects for one name unwind correctly in
 * reverse order.
 */
#include "scoped_env.h"

#include <stdlib.h>

#include <utility>

namespace tarnwick::testing {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // Copied, because the change below may invalidate getenv's pointer.
  if (const char* old = getenv(name_.c_str())) saved_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was set but empty comes back empty, not unset.
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace tarnwick::testing
