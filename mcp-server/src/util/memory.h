// KeepLargeBuffersInTheHeap: a large scan's answer needs buffers of tens of
// MiB (the body, the parser's copy of its strings, the line). By default the
// C library maps each such buffer fresh and unmaps it when it is freed, so
// every call pays a page fault per 4 KiB again (on a virtual machine each one
// a trap to the hypervisor). Buffers up to 32 MiB are taken from the heap
// instead, and up to 128 MiB of free heap is kept rather than handed back at
// once, so the next large answer reuses pages that are already mapped; and
// small blocks skip the fast bins, whose repeated merging cost a tenth of a
// large scan's CPU while its tree was freed.
// All threads share one heap, so ReleaseFreeMemory can give back what any of
// them freed.
// Measured on the 10,000-row scan: about a quarter less CPU, a sixth less
// time and a lower peak (55 against 75 MiB: one call's buffers reuse the last
// call's); what the server keeps once the calls are over is the same as
// before (54 MiB).
#pragma once

namespace tarnwick::util {

// Call it once, first thing in main, before any thread exists.
void KeepLargeBuffersInTheHeap();

// Faults in, with one system call, the pages the heap has grown by since the
// last time, before blocks are carved from them. A page faulted in on first
// touch costs a trap each (11 to 15 us apiece on a virtual machine such as
// this project's test machines; 1.1 to 1.4 us apiece asked for together),
// and a burst of calls in a fresh process grows the heap by megabytes (about
// 30 KiB per search call in flight). Cheap when the heap has not grown.
// Thread-safe.
void PrefaultHeapGrowth();

// Hands the free memory that the heap keeps (up to the threshold above, and
// free pages inside the heap) back to the system.
// Costs about a millisecond per hundred MiB kept, and the next large answer
// faults its pages in again: call it only once the process has gone idle.
void ReleaseFreeMemory();

}  // namespace tarnwick::util
