/*
 * Reads status values, CPU time and context switch counts of a process from the text files under
 * /proc, opening them anew on each call.
 */
#include "proc_stats.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarnwick::testing {

long StatusKiB(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps a key from matching a longer one; stol skips the blanks and stops at the
    // unit, so "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; fields are counted after its ')'.
  std::size_t pos = stat.rfind(')');
  std::vector<std::string> fields;
  std::string field;
  // Starts past the ")" and its blank and runs one step beyond the last character, so the last
  // field is stored too.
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

long ContextSwitches(int pid) {
  long total = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        // Matching at the line's start keeps the voluntary key from also counting the nonvoluntary
        // line, which contains it.
        if (line.rfind(key, 0) == 0) total += std::stol(line.substr(std::strlen(key)));
      }
    }
  }
  return total;
}

}  // namespace tarnwick::testing
