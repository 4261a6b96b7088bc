/*
 * Creates a two-thread pool on first use and shares it afterwards.
 */
#include "util/blocking.h"

namespace tarnwick::util {

asio::thread_pool& BlockingPool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace tarnwick::util
