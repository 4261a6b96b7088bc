#include "util/blocking.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <stdexcept>
#include <thread>

namespace tarnwick::util {
namespace {

TEST(OnBlockingPoolTest, RunsOffTheCallerAndResumesOnItsExecutor) {
  // A pool thread may still be leaving its hand-off to the context after the
  // context ran out of work; the shared pool is not joined between tests, so
  // the context stays for the life of the process (the server joins the pool
  // before its context goes).
  static auto& io = *new asio::io_context;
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
}  // namespace tarnwick::util
