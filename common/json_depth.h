// The pass over JSON text from outside that runs before any parser sees it:
// the nesting of arrays and objects, counted outside strings, is bounded
// because the JSON library's writer, copy and destruction recurse, so a value
// nested deeply enough would overflow the stack. Counting is cheaper than a
// parser callback and stops before the library ever builds a value too deep
// to destroy safely. Stateless; safe from any thread.
#pragma once

#include <string_view>

namespace tarnwick::common {

struct JsonTextScan {
  // No point of the text nests deeper than the bound.
  bool within_depth = true;
  // Somewhere an integer is written "-0" (a fast parser may read it as the
  // integer 0 where the JSON library keeps a float).
  bool negative_zero_integer = false;
};

// Scans `text` (not necessarily valid JSON) outside strings, stopping at the
// first bracket deeper than `max_depth`. Inside a string it jumps from quote
// to quote: a quote ends the string unless an odd run of backslashes precedes it.
JsonTextScan ScanJsonText(std::string_view text, int max_depth);

// Whether no point of `text` nests deeper than `max_depth`.
inline bool JsonDepthWithin(std::string_view text, int max_depth) {
  return ScanJsonText(text, max_depth).within_depth;
}

}  // namespace tarnwick::common
