// Waiting in tests without asserting on time: a condition polled until it
// holds or a generous limit passes, so a slow or loaded machine only makes a
// test slower, never wrong. Call from the test thread.
#pragma once

#include <chrono>
#include <functional>

namespace tarnwick::testing {

// Polls `done` every 10 ms until it holds (true) or `limit` has passed; the
// last poll is after the limit, so a condition that became true meanwhile is
// not missed.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tarnwick::testing
