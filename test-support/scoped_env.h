// Sets one environment variable (or, given no value, unsets it) for the
// object's lifetime and restores the previous value (or its absence)
// afterwards. The process environment is
// global: use only where no other thread reads or writes it meanwhile.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace tarnwick::testing
