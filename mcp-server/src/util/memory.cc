#include "util/memory.h"

#include <cstdlib>  // defines __GLIBC__ with the C library's other macros

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwick {

void KeepLargeBuffersInTheHeap() {
#if defined(__GLIBC__)
  // 32 MiB is the largest threshold the C library accepts on 64-bit systems.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // No fast bins: freeing a large answer's tree (tens of thousands of small
  // blocks beside its strings) would otherwise sweep them together again
  // each time a freed block joins a large free area.
  mallopt(M_MXFAST, 0);
#endif
}

}  // namespace tarnwick
