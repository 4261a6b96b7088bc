// The process-wide pool for blocking file work (metadata, open, rename), so
// that the threads serving tool calls never wait on the disk, and
// OnBlockingPool, which runs one piece of such work there from a coroutine.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace tarnwick::util {

asio::thread_pool& BlockingPool();

// Runs blocking file work on the blocking pool; awaiting the result resumes
// the caller on its own executor. Deliberately not a coroutine itself: g++ 12
// destroys a by-value argument of a coroutine called inside a co_await
// expression twice.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> OnBlockingPool(F work) {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      [](auto handler, F work) {
        asio::post(BlockingPool(),
                   [work = std::move(work), handler = std::move(handler)]() mutable {
                     std::exception_ptr error;
                     R result{};
                     try {
                       result = work();
                     } catch (...) {
                       error = std::current_exception();
                     }
                     auto executor = asio::get_associated_executor(handler);
                     asio::dispatch(executor, [handler = std::move(handler), error,
                                               result = std::move(result)]() mutable {
                       std::move(handler)(error, std::move(result));
                     });
                   });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace tarnwick::util
