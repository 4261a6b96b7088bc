/*
 * Makes a uniquely named directory with mkdtemp and ignores removal errors on destruction.
 */
#include "scoped_temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace tarnwick::testing {

ScopedTempDir::ScopedTempDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tarnwick::testing
