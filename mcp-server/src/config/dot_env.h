// The `.env` file: its parser and the loader that puts its variables into the
// process environment. Loading happens once at start-up on the main thread,
// before any other thread reads the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::config {

// Parses `.env` content into (name, value) pairs in file order. Accepted:
// `NAME=value`, `export NAME=value`, `#` comment lines, blank lines,
// 'single-quoted' (literal) and "double-quoted" values (escapes \n \r \t
// \" \\ \$; both quote forms may span lines), and unquoted values, which lose
// a trailing ` # comment` and surrounding white space. A malformed line is
// skipped on its own and parsing goes on with the next line.
std::vector<std::pair<std::string, std::string>> ParseDotEnv(std::string_view content);

// Loads the first `.env` in `start_dir` or its nearest parent that has one.
// Variables already set are kept. Every failure is silent. Returns the path of
// the file that was read, if any.
std::optional<std::string> LoadDotEnv(const std::string& start_dir);

}  // namespace tarnwick::config
