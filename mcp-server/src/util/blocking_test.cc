#include "util/blocking.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <stdexcept>
#include <thread>

namespace tarnwick {
namespace {

TEST(OnBlockingPoolTest, RunsOffTheCallerAndResumesOnItsExecutor) {
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::thread::id worker, resumed;
  int value = 0;
  bool rethrown = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        value = co_await OnBlockingPool([&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        resumed = std::this_thread::get_id();
        try {
          co_await OnBlockingPool([]() -> int { throw std::runtime_error("disk"); });
        } catch (const std::runtime_error&) {
          rethrown = true;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
  EXPECT_TRUE(rethrown);
}

}  // namespace
}  // namespace tarnwick
