/*
 * One forward pass keeps a running bracket depth and notes how negative zeros are spelled, leaping
 * over string contents so that brackets and minus signs inside them do not count.
 */
#include "common/json_depth.h"

#include <cstring>

namespace tarnwick::common {

JsonTextScan ScanJsonText(std::string_view text, int max_depth) {
  JsonTextScan scan;
  int depth = 0;
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    switch (*at++) {
      case '"':
        for (;;) {
          const char* quote = static_cast<const char*>(std::memchr(at, '"', end - at));
          if (quote == nullptr) return scan;
          const char* run = quote;
          while (run > at && run[-1] == '\\') --run;
          at = quote + 1;
          // Two backslashes before the quote are one escaped backslash, so the string ends; after
          // one or three the quote itself is escaped and the search resumes behind it.
          if ((quote - run) % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        if (++depth > max_depth) {
          scan.within_depth = false;
          return scan;
        }
        break;
      case ']':
      case '}':
        --depth;
        break;
      case '-':
        // "-0" at the end of the text counts, "-0.5" and "-0e1" do not.
        if (at < end && *at == '0' &&
            (at + 1 == end || (at[1] != '.' && at[1] != 'e' && at[1] != 'E'))) {
          scan.negative_zero_integer = true;
        }
        break;
      default:
        break;
    }
  }
  return scan;
}

}  // namespace tarnwick::common
