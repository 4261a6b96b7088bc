#include "util/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

namespace tarnwick::util {
namespace {

// Pages of [begin, begin + bytes) that are not in memory.
std::size_t PagesNotResident(const char* begin, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  char* first = const_cast<char*>(begin) - (reinterpret_cast<std::uintptr_t>(begin) & (page - 1));
  const auto span = static_cast<std::size_t>(begin + bytes - first);
  std::vector<unsigned char> resident((span + page - 1) / page);
  if (mincore(first, span, resident.data()) != 0) return 0;
  std::size_t missing = 0;
  for (unsigned char r : resident) missing += (r & 1) == 0 ? 1 : 0;
  return missing;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

TEST(MemoryTest, HeapGrowthIsInMemoryBeforeItIsTouched) {
  if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizers bring their own allocator";
  {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* probe = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool known = madvise(probe, page, MADV_POPULATE_WRITE) == 0;
    munmap(probe, page);
    if (!known) GTEST_SKIP() << "this kernel cannot fault pages in on request";
  }
  KeepLargeBuffersInTheHeap();
  char* const old_end = static_cast<char*>(sbrk(0));
  // Larger than any free stretch a test process has left in its heap, and
  // below the size that gets a mapping of its own: the heap grows for it.
  constexpr std::size_t kBytes = std::size_t{16} << 20;
  auto* block = static_cast<char*>(std::malloc(kBytes));
  ASSERT_NE(block, nullptr);
  char* const block_end = block + kBytes;
  ASSERT_TRUE(std::greater<>()(block_end, old_end)) << "the heap did not grow for the block";
  // What the heap grew by, up to the block's end: untouched until now.
  const char* grown = std::max(block, old_end, std::less<>());
  const auto grown_bytes = static_cast<std::size_t>(block_end - grown);
  ASSERT_GT(PagesNotResident(grown, grown_bytes), 0u);
  PrefaultHeapGrowth();
  EXPECT_EQ(PagesNotResident(grown, grown_bytes), 0u);
  std::free(block);
}

}  // namespace
}  // namespace tarnwick::util
