#include "util/prefault.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tarnwick {

void PrefaultForWriting(void* data, std::size_t size) {
#if defined(__linux__)
  // Older C libraries do not name it; the kernel's number is stable.
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE
  if (size < kPrefaultMinBytes) return;
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Whole pages inside the buffer only: the pages at its edges may be shared
  // with other allocations, and they fault in as usual.
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + size) & ~(page - 1);
  if (end > begin) {
    // EINVAL on kernels without it: the hint is simply not taken.
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, kPopulateWrite);
  }
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace tarnwick
