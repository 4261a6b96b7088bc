// A fresh directory under /tmp, removed with everything in it when the object
// goes away. Not thread-safe; one owner. Throws std::runtime_error when the
// directory cannot be made.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::testing {

class ScopedTempDir {
 public:
  // Makes /tmp/<prefix>-XXXXXX.
  explicit ScopedTempDir(const std::string& prefix);
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tarnwick::testing
