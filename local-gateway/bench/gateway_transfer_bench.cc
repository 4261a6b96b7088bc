// A large upload and download through the MCP server against a local gateway
// on loopback: the object goes up from a sparse file in the agent temp
// directory, then comes back down, each through its own server process.
// Reports wall time and peak resident memory (VmHWM) of the server for each
// direction and of the gateway after each, and checks that the bytes that
// came back are the ones that went up.
//
//   gateway_transfer_bench [size_mib=1024 [gateway_binary ...]]
//
// With gateway binaries given, each runs the whole transfer in turn (name one
// twice to alternate builds), so builds compare in one run.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gateway_process.h"
#include "proc_stats.h"
#include "storage_tool_run.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

constexpr char kKey[] = "bench-key";

using Figures = StorageToolRun;

Figures RunOne(const std::string& url, const std::string& temp_dir, const std::string& tool,
               const Json& arguments) {
  return RunStorageTool(kKey, url, temp_dir, tool, arguments);
}

void Print(const char* what, std::uint64_t bytes, const Figures& f, long gateway_peak_kib,
           double gateway_cpu) {
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf(
      "%s: %.0f MiB in %.2f s (%.0f MiB/s), server peak RSS %.1f MiB, gateway peak RSS so far "
      "%.1f MiB, CPU s: server %.2f, gateway so far %.2f, success=%s\n",
      what, mib, f.seconds, mib / f.seconds, f.server_peak_kib / 1024.0, gateway_peak_kib / 1024.0,
      f.server_cpu, gateway_cpu, f.payload.value("success", false) ? "true" : "false");
  if (!f.payload.value("success", false)) std::printf("  payload: %s\n", f.payload.dump().c_str());
}

// True when the file holds only zero bytes (the sparse source reads as zeros).
bool AllZero(const std::filesystem::path& path, std::uint64_t expected_size) {
  std::ifstream in(path, std::ios::binary);
  std::string buffer(1 << 20, '\0');
  std::uint64_t total = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < n; ++i) {
      if (buffer[i] != '\0') return false;
    }
    total += n;
  }
  return total == expected_size;
}

int RunTransfers(std::uint64_t size_mib) {
  const std::uint64_t size = size_mib << 20;

  char pattern[] = "/tmp/gateway-transfer-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path root = pattern;
  const std::filesystem::path temp = root / "agent-temp";
  std::filesystem::create_directories(temp);

  int status = 0;
  {
    GatewayProcess gateway(root / "data", kKey);
    if (gateway.base_url().empty()) return 1;

    if (!MakeSparseFile(temp / "upload.bin", size)) return 1;
    const Figures upload = RunOne(gateway.base_url(), temp, "upload_object",
                                  {{"filename", "upload.bin"}, {"object_key", "bench/big.bin"}});
    Print("upload", size, upload, StatusKiB(gateway.pid(), "VmHWM"), CpuSeconds(gateway.pid()));
    std::filesystem::remove(temp / "upload.bin");

    const Figures download = RunOne(gateway.base_url(), temp, "download_object",
                                    {{"object_key", "bench/big.bin"}, {"filename", "back.bin"}});
    Print("download", size, download, StatusKiB(gateway.pid(), "VmHWM"), CpuSeconds(gateway.pid()));
    const bool same = AllZero(temp / "back.bin", size);
    std::printf("  downloaded file matches the upload: %s\n", same ? "yes" : "NO");
    if (!same || !upload.payload.value("success", false) ||
        !download.payload.value("success", false)) {
      status = 1;
    }
  }
  std::filesystem::remove_all(root);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  std::vector<std::string> binaries(argv + std::min(argc, 2), argv + argc);
  if (binaries.empty()) binaries.push_back("");
  int status = 0;
  for (const auto& binary : binaries) {
    if (!binary.empty()) UseGatewayBinary(binary);
    std::printf("%s\n", binary.empty() ? "gateway built beside this benchmark" : binary.c_str());
    std::fflush(stdout);
    status |= RunTransfers(size_mib);
    std::fflush(stdout);
  }
  return status;
}
