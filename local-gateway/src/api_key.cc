#include "api_key.h"

#include <algorithm>
#include <cstddef>

namespace tarnwick::local_gateway {

bool KeyMatches(std::string_view expected, std::string_view given) {
  // Walk the longer text in full; a length difference counts as a mismatch.
  const std::size_t n = std::max(expected.size(), given.size());
  volatile unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    const auto b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | static_cast<unsigned char>(a ^ b);
  }
  return diff == 0 && n > 0;
}

}  // namespace tarnwick::local_gateway
