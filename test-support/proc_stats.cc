#include "proc_stats.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarnwick::testing {

namespace {

// A numeric field of a /proc status file; -1 when the file or the key is absent.
long StatusField(const std::filesystem::path& status_file, const std::string& key) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace

long StatusKiB(int pid, const std::string& key) {
  return StatusField("/proc/" + std::to_string(pid) + "/status", key);
}

double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; fields are counted after its ')'.
  std::size_t pos = stat.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = pos + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field.push_back(stat[i]);
    }
  }
  // Fields after the command: state is [0], utime [11], stime [12].
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

double ThreadsCpuSeconds(int pid) {
  long long nanoseconds = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    // The first field is the time spent running, in nanoseconds.
    std::ifstream in(task.path() / "schedstat");
    long long running = 0;
    if (in >> running) nanoseconds += running;
  }
  return static_cast<double>(nanoseconds) * 1e-9;
}

long ContextSwitches(int pid) {
  long total = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    for (const char* key : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
      total += std::max(0L, StatusField(task.path() / "status", key));
    }
  }
  return total;
}

}  // namespace tarnwick::testing
