// One input line through the whole JSON-RPC session: after a fixed
// initialize handshake, the fuzzer's bytes arrive on the session's input as
// the host would send them (newlines included, so one input may hold several
// messages), and the answers go to /dev/null. Tool calls run against the
// shared fuzz server, whose requests fail before anything is sent.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "fuzz_server.h"
#include "mcp/session.h"
#include "mcp/transport.h"

namespace {

constexpr std::string_view kHandshake =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread worker{[this] { io.run(); }};
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
};

Runtime& SharedRuntime() {
  // Never destroyed: the worker runs until the fuzzing process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnwick;
  Runtime& runtime = SharedRuntime();
  auto& server = fuzz::SharedServer();

  // An in-memory file stands in for stdin: it ends where the input ends.
  const int in_fd = memfd_create("stdin", MFD_CLOEXEC);
  if (in_fd < 0) std::abort();
  if (!WriteAll(in_fd, kHandshake) ||
      !WriteAll(in_fd, std::string_view(reinterpret_cast<const char*>(data), size)) ||
      lseek(in_fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  {
    mcp::StdioTransport transport(in_fd, runtime.null_fd);
    mcp::Session session(runtime.io, transport, server.registry(), server.GetInfo());
    // Either way the session must come back: every call answered or dropped.
    (void)session.Serve();
  }
  close(in_fd);
  return 0;
}
