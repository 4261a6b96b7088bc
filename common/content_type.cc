/*
 * Cuts a path down to its last component, takes what follows the last dot there, lowercases it and
 * looks it up in a fixed table.
 */
#include "common/content_type.h"

#include <array>
#include <string>
#include <utility>

namespace tarnwick::common {

std::string_view guess_content_type(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  const auto slash = path.rfind('/');
  // Without this cut a dot in a directory name would count: "v1.2/readme" would yield "2/readme"
  // as its extension.
  const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = leaf.rfind('.');
  // A name ending in a dot passes this check with an empty extension, which matches no row below.
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  std::string ext(leaf.substr(dot + 1));
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"json", "application/json"},
      {"html", "text/html"},
  }};
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return kDefault;
}

}  // namespace tarnwick::common
