// What the table benchmarks share: made-up text, and what they read off the
// process and the disk. Not used by the engine itself.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace tarnwick::local_gateway::bench {

// A vocabulary of made-up words with a skewed (Zipf-like) frequency, so that
// texts share common words and differ in rare ones, as prose does.
class TextMaker {
 public:
  // With `distinct`, the vocabulary holds that many different words (of one to
  // five syllables); without, words are drawn as they come and repeat, which
  // leaves only a few thousand different ones.
  TextMaker(unsigned seed, std::size_t vocabulary, bool distinct = false) : random_(seed) {
    static const char* kSyllables[] = {"ka", "lo", "mi", "ren", "sa", "to", "vel", "dor",
                                       "pi", "an", "qu", "ist", "ma", "ne", "ro",  "tel"};
    std::uniform_int_distribution<int> syllable(0, 15), count(1, distinct ? 5 : 4);
    std::unordered_set<std::string> seen;
    while (words_.size() < vocabulary) {
      std::string word;
      for (int i = count(random_); i > 0; --i) word += kSyllables[syllable(random_)];
      if (distinct && !seen.insert(word).second) continue;
      words_.push_back(word);
    }
  }
  const std::string& Word() {
    // Rank r drawn with probability ~ 1/r.
    std::uniform_real_distribution<double> u(0.0, std::log(static_cast<double>(words_.size())));
    const auto rank = static_cast<std::size_t>(std::exp(u(random_))) - 1;
    return words_[std::min(rank, words_.size() - 1)];
  }
  std::vector<std::string> Words(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(Word());
    return out;
  }
  std::string Text(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += (text.empty() ? "" : " ") + Word();
    return text;
  }
  std::mt19937& random() { return random_; }

 private:
  std::mt19937 random_;
  std::vector<std::string> words_;
};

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
