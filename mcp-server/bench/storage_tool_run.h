// What the transfer benchmarks share: one storage tool call in a fresh server
// process, timed, with the server's peak resident memory (VmHWM) and CPU time
// read just before it is asked to exit, and the sparse file an upload reads.
// The program run is TARNWICK_BENCH_SERVER, else the built one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_server.h"
#include "mcp_process.h"
#include "proc_stats.h"

namespace tarnwick::testing {

struct StorageToolRun {
  double seconds = 0;
  long server_peak_kib = -1;
  double server_cpu = 0;
  // The tool's structured result, or the whole response when it has none.
  Json payload;
};

inline StorageToolRun RunStorageTool(const std::string& api_key, const std::string& storage_url,
                                     const std::string& temp_dir, const std::string& tool,
                                     const Json& arguments) {
  McpProcess p({.binary = BenchServer(),
                .env = {{"TARNWICK_API_KEY", api_key},
                        {"TARNWICK_STORAGE_ENDPOINT", storage_url},
                        {"TARNWICK_TEMP_DIR", temp_dir},
                        {"TARNWICK_MCP_LOG_LEVEL", "warn"}}});
  p.Initialize();
  StorageToolRun run;
  const auto start = std::chrono::steady_clock::now();
  Json response = p.CallTool(tool, arguments);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.server_peak_kib = StatusKiB(p.pid(), "VmHWM");
  run.server_cpu = CpuSeconds(p.pid());
  run.payload = response.contains("result") ? response["result"]["structuredContent"] : response;
  p.CloseStdin();
  p.WaitExit();
  return run;
}

// A file of `size` zero bytes that takes no disk space; false on failure.
inline bool MakeSparseFile(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return sized;
}

}  // namespace tarnwick::testing
