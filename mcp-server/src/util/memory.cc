#include "util/memory.h"

#include <cstdlib>  // defines __GLIBC__ with the C library's other macros

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwick::util {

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
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarnwick::util
