// What the server benchmarks share: which server program they measure, and
// the gateway rows they answer with.
//
// TARNWICK_BENCH_SERVER names the program to measure (default: the one this
// build made), so that two builds can be compared on one machine in one run
// (scripts/bench-compare.sh).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarnwick::testing {

// Made absolute: the server starts in a directory of its own.
inline std::string BenchServer() {
  const char* path = std::getenv("TARNWICK_BENCH_SERVER");
  if (path == nullptr || *path == '\0') return std::string();
  return std::filesystem::absolute(path).string();
}

// `count` rows as the TABLE endpoint returns them (id, score, `text` already
// escaped for a JSON string, metadata as a JSON text), comma-separated.
inline std::string GatewayRows(int count, const std::string& text) {
  std::string rows;
  for (int i = 0; i < count; ++i) {
    if (i) rows += ",";
    char seq[16];
    std::snprintf(seq, sizeof seq, "%04d", i);
    rows += R"({"id":"doc-1\u001e)" + std::string(seq) + R"(","score":0.)" +
            std::to_string(90 - i % 90) + R"(,"text":")" + text +
            R"(","metadata":"{\"doc_name\":\"a.pdf\",\"object_key\":\"docs/a.pdf\",\"page\":\")" +
            std::to_string(i + 1) + R"(\"}"})";
  }
  return rows;
}

// The same with plain text of `text_bytes` bytes.
inline std::string GatewayRows(int count, std::size_t text_bytes) {
  return GatewayRows(count, std::string(text_bytes, 'x'));
}

}  // namespace tarnwick::testing
