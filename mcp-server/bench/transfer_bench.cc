// Large transfers through the server binary against the fake gateway on
// loopback: a download and an upload of the same size, each in its own server
// process, reporting wall time and the server's peak resident memory (VmHWM,
// read just before the process is asked to exit). The download body is
// generated as it is sent and the upload source is a sparse file, so neither
// side holds the object in memory.
//
//   transfer_bench [size_mib=1024]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fake_gateway.h"
#include "scoped_temp_dir.h"
#include "storage_tool_run.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

using Figures = StorageToolRun;

Figures RunOne(FakeGateway& gw, const std::string& temp_dir, const std::string& tool,
               const Json& arguments) {
  return RunStorageTool("bench", gw.base_url(), temp_dir, tool, arguments);
}

void Print(const char* what, std::uint64_t bytes, const Figures& f) {
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("%s: %.0f MiB in %.2f s (%.0f MiB/s), server peak RSS %.1f MiB, success=%s\n", what,
              mib, f.seconds, mib / f.seconds, f.server_peak_kib / 1024.0,
              f.payload.value("success", false) ? "true" : "false");
  if (!f.payload.value("success", false)) std::printf("  payload: %s\n", f.payload.dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t size = size_mib << 20;

  const ScopedTempDir temp_dir("transfer-bench");
  const std::filesystem::path& temp = temp_dir.path();

  FakeGateway gw;
  gw.Handle("GET", "/v1/storage/object", [size](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               static const std::string block = [] {
                                 std::string b(256 * 1024, '\0');
                                 for (std::size_t i = 0; i < b.size(); ++i)
                                   b[i] = static_cast<char>('a' + i % 26);
                                 return b;
                               }();
                               (void)offset;
                               return sink.write(block.data(), std::min(length, block.size()));
                             });
  });
  gw.Reply("POST", "/v1/storage/object", 200, R"({"success": true})");

  const Figures download = RunOne(gw, temp, "download_object", {{"object_key", "bench/big.bin"}});
  Print("download", size, download);
  const auto written = std::filesystem::file_size(temp / "big.bin");
  if (written != size)
    std::printf("  file on disk has %llu bytes\n", static_cast<unsigned long long>(written));
  std::filesystem::remove(temp / "big.bin");

  if (!MakeSparseFile(temp / "upload.bin", size)) return 1;
  const Figures upload = RunOne(gw, temp, "upload_object", {{"filename", "upload.bin"}});
  Print("upload", size, upload);
  const auto requests = gw.requests();
  if (!requests.empty() && !requests.back().parts.empty()) {
    std::printf("  gateway received file part of %llu bytes\n",
                static_cast<unsigned long long>(requests.back().parts.back().size));
  }

  return 0;
}
