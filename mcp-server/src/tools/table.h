// The table family's readers of gateway answers, shared by the read and the
// write tools. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tarnwick::tools {

// The first integer found at the dotted key paths, in order: a JSON integer
// that fits int64, or a string holding one (trimmed, optional sign).
std::optional<std::int64_t> extract_count(const Json& answer,
                                          std::initializer_list<std::string_view> paths);

// Rows at data.data (the first inner array when its first element is an
// array), else data.results, else results; copies, unchanged.
std::vector<Json> extract_scan_rows(const Json& answer);

}  // namespace tarnwick::tools
