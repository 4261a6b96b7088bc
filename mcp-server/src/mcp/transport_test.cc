#include "mcp/transport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace tarnwick::mcp {
namespace {

// Feeds `input` through a pipe and collects what ReadLoop hands out.
std::vector<std::string> ReadAll(const std::string& input, std::size_t max_line) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    close(fds[1]);
  });
  StdioTransport transport(fds[0], -1);
  std::vector<std::string> seen;
  StdioTransport::Callbacks callbacks;
  callbacks.on_line = [&](std::string line) { seen.push_back(line); };
  callbacks.on_oversized_line = [&] { seen.push_back("<oversized>"); };
  EXPECT_TRUE(transport.ReadLoop(callbacks, max_line));
  writer.join();
  close(fds[0]);
  return seen;
}

TEST(StdioTransportTest, SplitsLinesAndRefusesOversizedOnes) {
  const std::string big(200000, 'x');
  auto seen = ReadAll("a\r\n\nb\n" + big + "\nc\nlast", 100000);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "<oversized>", "c", "last"}));
}

TEST(StdioTransportTest, WriteFailsOnceTheReaderIsGone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  StdioTransport transport(-1, fds[1]);
  EXPECT_FALSE(transport.WriteLine("{}"));
  EXPECT_TRUE(transport.output_closed());
  EXPECT_FALSE(transport.WriteLine("{}"));
  close(fds[1]);
}

}  // namespace
}  // namespace tarnwick::mcp
