// The wall clock in the forms the payloads' timestamps use. Stateless; safe
// from any thread.
#pragma once

#include <cstdint>

namespace tarnwick::util {

// Wall clock: whole milliseconds / fractional seconds since the Unix epoch,
// 0 when the clock reads earlier than the epoch.
std::uint64_t UnixMillisNow();
double UnixSecondsNow();

}  // namespace tarnwick::util
