// The check of the "api-key" header: every request must carry the configured
// key. Stateless; safe from any thread.
#pragma once

#include <string_view>

namespace tarnwick::local_gateway {

// True when `given` equals `expected`. The time taken depends only on the
// lengths, never on where the first difference lies, so the key cannot be
// guessed a byte at a time from answer times.
bool KeyMatches(std::string_view expected, std::string_view given);

}  // namespace tarnwick::local_gateway
