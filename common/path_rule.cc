#include "common/path_rule.h"

#include <cstddef>

namespace tarnwick::common {

namespace fs = std::filesystem;

namespace {

// The length of the well-formed UTF-8 sequence at `i`, with its code point in
// `*cp`; 0 when the bytes there are not one.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t* cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t len = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, value = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, value = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

bool IsUnicodeWhitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Empty, or nothing but white space; a byte that is not UTF-8 is not blank.
bool IsBlank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, i, &cp);
    if (len == 0 || !IsUnicodeWhitespace(cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace

tl::expected<void, std::string> validate_path(std::string_view path) {
  if (IsBlank(path)) return tl::make_unexpected(std::string("Path cannot be empty"));
  if (path.find("..") != std::string_view::npos) {
    return tl::make_unexpected(std::string("Path cannot contain '..'"));
  }
  if (path.front() == '/' || path.front() == '\\') {
    return tl::make_unexpected(std::string("Path should not start with '/' or '\\'"));
  }
  return {};
}

bool IsWithinDir(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    // A trailing separator shows up as an empty last component; it adds nothing.
    if (d->empty() && std::next(d) == dir.end()) break;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

std::optional<fs::path> DescriptorPath(int fd) {
  std::error_code ec;
  fs::path link = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return link;
}

}  // namespace tarnwick::common
