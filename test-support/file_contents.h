// Whole-file reads and writes for test fixtures, in binary mode so bytes come
// back exactly as written. Stateless free functions.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::testing {

// The file's bytes; empty when it cannot be opened.
std::string ReadFile(const std::filesystem::path& path);

// Replaces the file's content, making missing parent directories first.
void WriteFile(const std::filesystem::path& path, const std::string& content);

}  // namespace tarnwick::testing
