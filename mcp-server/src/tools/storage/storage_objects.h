// Readers of the object store's answers and the search-pattern rule: object
// lists in their two shapes brought to one normalised record, key lists at
// ordered dotted paths, and a wildcard pattern turned into the server-side
// filters of the listing request. Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tarnwick::tools {

struct StorageSearchQueryFilters {
  std::optional<std::string> path;       // key prefix ending in '/'
  std::optional<std::string> extension;  // without the dot
  std::optional<std::string> file_name;  // plain keyword
};

// The pattern's directory part becomes `path`, "*.ext" an `extension`, and the
// rest of the name, wildcards removed, a `file_name` keyword.
StorageSearchQueryFilters derive_query_filters_from_pattern(std::string_view pattern);

// `text` without '*' and '?', then trimmed of '.' and of white space; nothing
// when that leaves nothing.
std::optional<std::string> wildcard_keyword(std::string_view text);

// Strings found at the first dotted path that yields any: string elements
// (trimmed, non-blank) and, for object elements, the first non-blank string of
// key / object_key / path / name.
std::vector<std::string> extract_string_array(const Json& body,
                                              std::initializer_list<std::string_view> paths);

// Every object record of a listing answer as {key, last_modified, name, size,
// status}; records without a usable key are dropped.
std::vector<Json> normalize_storage_objects(const Json& body);

}  // namespace tarnwick::tools
