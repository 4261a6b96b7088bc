// Readers of a running process's resource figures from /proc, used by the
// benchmarks to measure the server binary from outside. Linux only.
// Stateless free functions: safe to call from any thread.
#pragma once

#include <string>

namespace tarnwick::testing {

// Sanitizers keep shadow memory in the process, so resident-memory figures of
// a sanitized server say nothing about its own use.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryFiguresMeaningful = false;
#else
inline constexpr bool kMemoryFiguresMeaningful = true;
#endif

// A /proc/<pid>/status value in KiB ("VmRSS" for current, "VmHWM" for peak
// resident memory); -1 when the process or the key is absent.
long StatusKiB(int pid, const std::string& key);

// User + system CPU seconds the process has used so far, from /proc/<pid>/stat.
double CpuSeconds(int pid);

// CPU seconds the process's live threads have used so far, to the nanosecond
// (/proc/<pid>/task/*/schedstat): fine enough to measure one call. Threads
// that have ended are not counted.
double ThreadsCpuSeconds(int pid);

// Context switches (voluntary and not) of all the process's live threads so
// far: each hand-over of work between threads costs at least one, and unlike
// CPU time the count does not grow when other programs load the machine.
long ContextSwitches(int pid);

}  // namespace tarnwick::testing
