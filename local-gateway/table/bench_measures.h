// What the table benchmarks read off the process and the disk. Not used by
// the engine itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarnwick::local_gateway::bench {

// Resident memory of this process from the kernel's own accounting: one
// field of /proc/self/status ("VmRSS:", or "RssFile:" for pages of mapped
// files, which SQLite maps its database into and the kernel can drop).
inline double ResidentMegabytes(const char* field = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::atof(line.c_str() + length) / 1024.0;
  }
  return 0.0;
}

inline double DiskMegabytes(const std::filesystem::path& dir) {
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// CPU time of every thread of the process: steadier than wall time on a busy machine.
inline double ProcessCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The value at fraction p (0 to 1) of the sorted values; there must be one.
inline double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index =
      static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[index];
}

}  // namespace tarnwick::local_gateway::bench
