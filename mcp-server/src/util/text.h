// UTF-8 text helpers: Unicode-aware trimming, repair of invalid UTF-8 and
// decoding of HTTP bodies by their declared charset. Stateless; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::util {

// True for code points in the Unicode White_Space property.
bool IsUnicodeWhitespace(char32_t cp);
// Removes leading and trailing Unicode white space from UTF-8 text.
std::string_view TrimView(std::string_view text);
std::string Trim(std::string_view text);
// True when the text is empty after trimming.
bool IsBlank(std::string_view text);

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool IsValidUtf8(std::string_view text);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string Utf8Lossy(std::string_view bytes);
// Decodes an HTTP body to UTF-8 by the charset its content type names
// (windows-1252, ISO-8859-1/Latin-1 and US-ASCII are converted; anything else
// is read as UTF-8). A body that needs no change is returned as it came,
// so passing it by move costs no copy.
std::string DecodeBodyText(std::string bytes, std::string_view content_type);

}  // namespace tarnwick::util
