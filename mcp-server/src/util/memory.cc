#include "util/memory.h"

#include <cstdlib>  // defines __GLIBC__ with the C library's other macros

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace tarnwick::util {
namespace {

// The heap's end up to which its pages were faulted in (or found in use).
std::atomic<char*> prefaulted_to{nullptr};

char* HeapEnd() {
#if defined(__GLIBC__)
  // With one heap for all threads (below), every block that is not mapped
  // on its own comes from the program break.
  return static_cast<char*>(sbrk(0));
#else
  return nullptr;
#endif
}

}  // namespace

void KeepLargeBuffersInTheHeap() {
#if defined(__GLIBC__)
  // 32 MiB is the largest threshold the C library accepts on 64-bit systems.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // No fast bins: freeing a large answer's tree (tens of thousands of small
  // blocks beside its strings) would otherwise sweep them together again
  // each time a freed block joins a large free area.
  mallopt(M_MXFAST, 0);
  // One heap for all threads: the C library hands the free top of a
  // thread's own heap back only once it passes the threshold above, and
  // malloc_trim leaves it alone, so memory a worker freed after a burst
  // (a refused 64 MiB line, cancelled downloads) stayed resident for good.
  // On two cores the one lock costs nothing measurable (load_bench's scans
  // and sequential searches were within their run-to-run spread).
  mallopt(M_ARENA_MAX, 1);
  // The heap grows a MiB at a time (the C library's default is 128 KiB), so
  // that PrefaultHeapGrowth finds most of a burst's blocks a stretch ahead:
  // only the call that grows the heap touches fresh pages itself. What is
  // not used goes back with the rest when the server is idle.
  mallopt(M_TOP_PAD, 1 << 20);
#endif
  prefaulted_to.store(HeapEnd());
}

void PrefaultHeapGrowth() {
#if defined(__GLIBC__) && defined(MADV_POPULATE_WRITE)
  static std::atomic<bool> unsupported{false};
  char* const end = HeapEnd();
  char* from = prefaulted_to.load(std::memory_order_relaxed);
  if (end == from || unsupported.load(std::memory_order_relaxed)) return;
  if (from == nullptr) {
    // Not set up by KeepLargeBuffersInTheHeap: from here on.
    prefaulted_to.compare_exchange_strong(from, end);
    return;
  }
  // One thread takes each stretch; a heap that shrank (given back while
  // idle) is followed down.
  if (!prefaulted_to.compare_exchange_strong(from, end) || std::less<>()(end, from)) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  from -= reinterpret_cast<std::uintptr_t>(from) & (page - 1);
  // Pages already in use are left as they are. Kernels before 5.14 do not
  // know the request: the pages then fault in one by one, as before.
  if (madvise(from, static_cast<std::size_t>(end - from), MADV_POPULATE_WRITE) != 0 &&
      errno == EINVAL) {
    unsupported.store(true, std::memory_order_relaxed);
  }
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarnwick::util
