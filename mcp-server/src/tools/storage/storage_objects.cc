/*
 * Search patterns and JSON bodies take separate routes here. A pattern is split at its last slash
 * into a path prefix and a name, and the name into an extension and a keyword cleaned by
 * wildcard_keyword. A body goes to normalize_storage_objects, which first asks
 * extract_string_array for a plain key list and reads full records only when that yields nothing.
 * Both readers try the same member names in the same order, but they treat a blank string
 * differently.
 */
#include "tools/storage/storage_objects.h"

#include <array>

#include "tools/storage/storage_paths.h"
#include "util/json_readers.h"
#include "util/text.h"

namespace tarnwick::tools {

namespace {

// Order is precedence: a usable "key" wins over "name" when a record carries both.
constexpr std::array<const char*, 4> kKeyMembers{"key", "object_key", "path", "name"};

// Strips the ends only, so "..a.b.." gives "a.b"; the result points into the caller's buffer and
// must not outlive it.
std::string_view TrimChar(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

bool HasWildcard(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos;
}

Json NormalisedObject(std::string key, std::string name, Json size, std::string last_modified,
                      std::string status) {
  return Json{{"key", std::move(key)},
              {"last_modified", std::move(last_modified)},
              {"name", std::move(name)},
              {"size", std::move(size)},
              {"status", std::move(status)}};
}

// A missing, null or non-string member gives "", so a numeric last_modified is dropped, not
// converted.
std::string StringOrEmpty(const Json& record, const char* name) {
  const Json* value = util::Member(record, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> wildcard_keyword(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if (c != '*' && c != '?') kept.push_back(c);
  }
  // Dots go before white space, so the order shows in the result: ". a ." gives "a", but "a. "
  // keeps its dot because the space shields it.
  std::string result = util::Trim(TrimChar(kept, '.'));
  if (result.empty()) return std::nullopt;
  return result;
}

// For "data/report*.csv" the slash gives path "data/", the last dot gives extension "csv", and
// "report*" becomes the keyword "report".
StorageSearchQueryFilters derive_query_filters_from_pattern(std::string_view pattern) {
  StorageSearchQueryFilters filters;
  const std::string_view trimmed = util::TrimView(pattern);
  std::string_view remainder = trimmed;
  if (const auto slash = trimmed.rfind('/'); slash != std::string_view::npos) {
    const std::string_view dir = TrimChar(util::TrimView(trimmed.substr(0, slash)), '/');
    if (!dir.empty()) filters.path = std::string(dir) + "/";
    remainder = trimmed.substr(slash + 1);
  }
  remainder = util::TrimView(remainder);
  if (remainder.empty() || remainder == "*" || remainder == "*.*") return filters;

  // Must precede the last-dot split: "*.tar.gz" gives extension "tar.gz" here, where that split
  // would give "gz" with keyword "tar". It returns even if the extension is unusable, so "*.t?t"
  // adds no filter.
  if (remainder.starts_with("*.")) {
    const std::string_view ext = util::TrimView(remainder.substr(2));
    if (!ext.empty() && !HasWildcard(ext)) filters.extension = std::string(ext);
    return filters;
  }
  // An empty or wildcard extension falls through to the keyword below: "report.*" ends as
  // "report".
  if (const auto dot = remainder.rfind('.'); dot != std::string_view::npos) {
    const std::string_view ext = util::TrimView(remainder.substr(dot + 1));
    if (!ext.empty() && !HasWildcard(ext)) {
      filters.extension = std::string(ext);
      filters.file_name = wildcard_keyword(remainder.substr(0, dot));
      return filters;
    }
  }
  filters.file_name = wildcard_keyword(remainder);
  return filters;
}

std::vector<std::string> extract_string_array(const Json& body,
                                              std::initializer_list<std::string_view> paths) {
  for (std::string_view path : paths) {
    const Json* found = util::AtPath(body, path);
    if (found == nullptr || !found->is_array()) continue;
    std::vector<std::string> out;
    for (const Json& element : *found) {
      if (element.is_string()) {
        std::string text = util::Trim(element.get_ref<const std::string&>());
        if (!text.empty()) out.push_back(std::move(text));
      } else if (element.is_object()) {
        for (const char* member : kKeyMembers) {
          const Json* value = util::Member(element, member);
          if (value == nullptr || !value->is_string()) continue;
          std::string text = util::Trim(value->get_ref<const std::string&>());
          // A blank member moves on to the next name, unlike in normalize_storage_objects.
          if (text.empty()) continue;
          out.push_back(std::move(text));
          break;
        }
      }
    }
    // An array without a usable string counts as absent, and the next path is tried.
    if (!out.empty()) return out;
  }
  return {};
}

std::vector<Json> normalize_storage_objects(const Json& body) {
  std::vector<Json> out;
  const auto names = extract_string_array(body, {"data.object_list", "object_list"});
  if (!names.empty()) {
    out.reserve(names.size());
    for (const auto& key : names)
      out.push_back(NormalisedObject(key, AfterLastSlash(key), 0, "", ""));
    return out;
  }

  const Json* list = nullptr;
  // The top level is consulted only when data has no "objects" member; one that is not an array
  // ends the search with an empty result.
  if (const Json* data = util::Member(body, "data")) list = util::Member(*data, "objects");
  if (list == nullptr) list = util::Member(body, "objects");
  if (list == nullptr || !list->is_array()) return out;

  for (const Json& record : *list) {
    if (!record.is_object()) continue;
    // Only the first member that holds a string is the key: a blank one drops
    // the record rather than falling through to the next member.
    const Json* key_value = nullptr;
    for (const char* member : kKeyMembers) {
      const Json* value = util::Member(record, member);
      if (value != nullptr && value->is_string()) {
        key_value = value;
        break;
      }
    }
    if (key_value == nullptr) continue;
    std::string key = util::Trim(key_value->get_ref<const std::string&>());
    if (key.empty()) continue;

    // The name is copied untrimmed, even when blank, while the key is trimmed.
    const Json* name_value = util::Member(record, "name");
    std::string name = name_value != nullptr && name_value->is_string()
                           ? name_value->get<std::string>()
                           : AfterLastSlash(key);
    // Negative, fractional and quoted sizes stay 0. The unsigned test comes first because a value
    // above the int64 maximum would turn negative in the signed read.
    Json size = 0;
    if (const Json* s = util::Member(record, "size")) {
      // An unsigned number, or a signed one that is not negative.
      if (s->is_number_unsigned() || (s->is_number_integer() && s->get<std::int64_t>() >= 0)) {
        size = *s;
      }
    }
    out.push_back(NormalisedObject(std::move(key), std::move(name), std::move(size),
                                   StringOrEmpty(record, "last_modified"),
                                   StringOrEmpty(record, "status")));
  }
  return out;
}

}  // namespace tarnwick::tools
