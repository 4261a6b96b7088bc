/*
 * Reads and writes whole files through binary streams; failures are not reported, so a failed read
 * looks like an empty file.
 */
#include "file_contents.h"

#include <fstream>
#include <sstream>

namespace tarnwick::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace tarnwick::testing
