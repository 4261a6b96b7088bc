/*
 * Converts the system clock's time since the epoch, turning negative readings into zero.
 */
#include "util/clock.h"

#include <chrono>

namespace tarnwick::util {

std::uint64_t UnixMillisNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Tested before the cast, which would turn -1 into a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

double UnixSecondsNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double s = std::chrono::duration<double>(since).count();
  return s < 0 ? 0.0 : s;
}

}  // namespace tarnwick::util
