// The process-wide pool for blocking file work (metadata, open, rename), so
// that the threads serving tool calls never wait on the disk.
#pragma once

#include <asio/thread_pool.hpp>

namespace tarnwick {

asio::thread_pool& BlockingPool();

}  // namespace tarnwick
