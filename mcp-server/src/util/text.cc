#include "util/text.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>

namespace tarnwick::util {

namespace {

// Decodes one UTF-8 code point at text[i]; returns its length or 0 if invalid.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0;
  }
  *out = cp;
  return len;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// windows-1252 differs from Latin-1 only in 0x80-0x9F; the five bytes it
// leaves undefined have no character and decode to U+FFFD.
constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,  // 0x88
    0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178,  // 0x98
};

// Length of the leading run of ASCII bytes, tested eight at a time.
std::size_t AsciiPrefix(std::string_view text) {
  const char* data = text.data();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(data[i]) < 0x80) ++i;
  return i;
}

// Length of the leading run of valid UTF-8.
std::size_t ValidUtf8Prefix(std::string_view text) {
  std::size_t i = 0;
  for (;;) {
    i += AsciiPrefix(text.substr(i));
    if (i == text.size()) return i;
    char32_t cp = 0;
    const std::size_t len = DecodeUtf8(text, i, &cp);
    if (len == 0) return i;
    i += len;
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool IsUnicodeWhitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view TrimView(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(text, begin, &cp);
    if (len == 0 || !IsUnicodeWhitespace(cp)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    char32_t cp = 0;
    std::size_t len = DecodeUtf8(text, start, &cp);
    if (len != end - start || !IsUnicodeWhitespace(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string Trim(std::string_view text) { return std::string(TrimView(text)); }

bool IsBlank(std::string_view text) { return TrimView(text).empty(); }

// The same verdict as ValidUtf8Prefix reaching the end (every overlong form,
// surrogate and code point past U+10FFFF refused), checked with vector
// instructions: a large gateway body is checked before it is parsed.
bool IsValidUtf8(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size());
}

std::string Utf8Lossy(std::string_view bytes) {
  std::size_t i = ValidUtf8Prefix(bytes);
  if (i == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  out.append(bytes.substr(0, i));
  // bytes[i] starts an invalid sequence: it alone becomes U+FFFD, and the
  // valid run after it is copied whole.
  while (i < bytes.size()) {
    out += "\xEF\xBF\xBD";
    ++i;
    const std::size_t run = ValidUtf8Prefix(bytes.substr(i));
    out.append(bytes.substr(i, run));
    i += run;
  }
  return out;
}

std::string DecodeBodyText(std::string bytes, std::string_view content_type) {
  const std::string type = Lower(content_type);
  const auto pos = type.find("charset=");
  if (pos != std::string::npos) {
    std::string charset = type.substr(pos + 8);
    if (auto semi = charset.find(';'); semi != std::string::npos) charset.resize(semi);
    std::erase(charset, '"');
    charset = Trim(charset);
    const bool windows_1252 = charset == "windows-1252" || charset == "cp1252";
    if (windows_1252 || charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" ||
        charset == "us-ascii") {
      // ASCII reads the same in all of them.
      if (AsciiPrefix(bytes) == bytes.size()) return bytes;
      std::string out;
      out.reserve(bytes.size());
      for (unsigned char c : bytes) {
        AppendUtf8(out, windows_1252 && c >= 0x80 && c <= 0x9F ? kWindows1252High[c - 0x80] : c);
      }
      return out;
    }
  }
  // Bodies are nearly always valid: checking is a fraction of the cost of
  // rebuilding, and a valid body goes back without a copy.
  if (IsValidUtf8(bytes)) return bytes;
  return Utf8Lossy(bytes);
}

}  // namespace tarnwick::util
