// PrefaultForWriting: maps in the pages of a fresh buffer that is about to be
// written whole, in one system call instead of one page fault per 4 KiB.
// A large answer line is written into freshly mapped memory every time; on a
// virtual machine each page fault is a trap to the hypervisor, and taking
// them one by one cost about an eighth of a large scan's CPU.
// Only a hint: where the kernel cannot (before Linux 5.14, or not Linux) the
// pages are faulted in as they are written, as before. Safe from any thread.
#pragma once

#include <cstddef>

namespace tarnwick {

// Buffers smaller than this are written without the hint: a few faults cost
// less than the call.
inline constexpr std::size_t kPrefaultMinBytes = std::size_t{1} << 20;

// `data` must point to `size` bytes that the caller owns and will write.
void PrefaultForWriting(void* data, std::size_t size);

}  // namespace tarnwick
