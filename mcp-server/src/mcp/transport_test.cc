#include "mcp/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::mcp {
namespace {

enum class Reading { kThread, kEventLoop };

// Feeds `pieces` through a pipe, pausing between them so that each arrives
// on its own, and collects what ReadLoop or ReadOn hands out.
std::vector<std::string> ReadAll(const std::vector<std::string>& pieces, std::size_t max_line,
                                 Reading reading) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (const std::string& piece : pieces) {
      std::size_t off = 0;
      while (off < piece.size()) {
        ssize_t n = write(fds[1], piece.data() + off, piece.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    close(fds[1]);
  });
  StdioTransport transport(fds[0], -1);
  std::vector<std::string> seen;
  StdioTransport::Callbacks callbacks;
  callbacks.on_line = [&](std::string line) { seen.push_back(line); };
  callbacks.on_oversized_line = [&] { seen.push_back("<oversized>"); };
  if (reading == Reading::kThread) {
    EXPECT_TRUE(transport.ReadLoop(callbacks, max_line));
  } else {
    asio::io_context io;
    std::atomic<bool> clean{false};
    EXPECT_TRUE(transport.ReadOn(
        io.get_executor(), callbacks, [&](bool end_clean) { clean = end_clean; }, max_line));
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    EXPECT_TRUE(clean.load());
    // The read end may be shared with the host: its mode is the host's.
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
  }
  writer.join();
  close(fds[0]);
  return seen;
}

TEST(StdioTransportTest, SplitsLinesAndRefusesOversizedOnes) {
  const std::string big(200000, 'x');
  for (Reading reading : {Reading::kThread, Reading::kEventLoop}) {
    SCOPED_TRACE(reading == Reading::kThread ? "thread" : "event loop");
    EXPECT_EQ(ReadAll({"a\r\n\nb\n" + big + "\nc\nlast"}, 100000, reading),
              (std::vector<std::string>{"a", "b", "<oversized>", "c", "last"}));
    // Lines cut across arrivals, and arrivals of several lines at once.
    EXPECT_EQ(ReadAll({"{\"id\"", ":1}\n{\"id\":2}\n{", "\"id\":3}\n", "\n", "x"}, 100, reading),
              (std::vector<std::string>{R"({"id":1})", R"({"id":2})", R"({"id":3})", "x"}));
  }
}

TEST(StdioTransportTest, InputThatCannotBeWaitedOnIsLeftToTheReaderThread) {
  char path[] = "/tmp/tarnwick-transport-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(write(fd, "a\nb\n", 4), 4);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  StdioTransport transport(fd, -1);
  asio::io_context io;
  StdioTransport::Callbacks callbacks;
  std::vector<std::string> seen;
  callbacks.on_line = [&](std::string line) { seen.push_back(line); };
  EXPECT_FALSE(transport.ReadOn(io.get_executor(), callbacks, [](bool) {}));
  EXPECT_EQ(io.run(), 0u);  // nothing was started
  EXPECT_TRUE(transport.ReadLoop(callbacks));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  close(fd);
}

TEST(StdioTransportTest, WriteFailsOnceTheReaderIsGone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  std::atomic<int> closed_calls{0};
  {
    StdioTransport transport(-1, fds[1]);
    transport.set_on_output_closed([&] { ++closed_calls; });
    transport.WriteLine("{}");  // queued; the writer finds the reader gone
    transport.Flush();
    EXPECT_TRUE(transport.output_closed());
    EXPECT_FALSE(transport.WriteLine("{}"));
    EXPECT_EQ(transport.backlog_bytes(), 0u);
  }
  EXPECT_EQ(closed_calls, 1);
  close(fds[1]);
}

// Reads everything from `fd` until end of output.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void WriteAllTo(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// A terminal cannot be asked for a read that does not wait; its lines still
// arrive on the event loop, without ever blocking a worker.
TEST(StdioTransportTest, TerminalInputIsReadOnTheEventLoop) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios mode{};
  ASSERT_EQ(tcgetattr(terminal, &mode), 0);
  cfmakeraw(&mode);
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);

  StdioTransport transport(terminal, -1);
  std::vector<std::string> seen;
  std::atomic<int> lines{0};
  StdioTransport::Callbacks callbacks;
  callbacks.on_line = [&](std::string line) {
    seen.push_back(std::move(line));
    ++lines;
  };
  asio::io_context io;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(transport.ReadOn(io.get_executor(), callbacks, [&](bool) { ended = true; }));
  std::thread runner([&] { io.run(); });
  WriteAllTo(master, "one\ntw");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteAllTo(master, "o\nthree\n");
  while (lines.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A worker is free while the reader waits: other work still runs.
  std::promise<void> ran;
  asio::post(io, [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  close(master);  // the terminal hangs up: reading ends
  runner.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
  close(terminal);
}

TEST(StdioTransportTest, NonBlockingDescriptorsAreWaitedOnNotTakenAsClosed) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  fcntl(in[0], F_SETFL, O_NONBLOCK);
  fcntl(out[1], F_SETFL, O_NONBLOCK);
  std::vector<std::string> seen;
  bool clean_end = false;
  {
    StdioTransport transport(in[0], out[1]);
    // No input yet: the reader must wait for it, not see end of input.
    std::thread reader([&] {
      StdioTransport::Callbacks callbacks;
      callbacks.on_line = [&](std::string line) { seen.push_back(std::move(line)); };
      clean_end = transport.ReadLoop(callbacks);
    });
    // Lines far larger than the pipe, written while nobody reads yet.
    const std::string big(300000, 'y');
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(transport.WriteLine(big));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    WriteAllTo(in[1], "late\n");
    close(in[1]);
    reader.join();
    std::thread drain_later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string written = Drain(out[0]);
      EXPECT_TRUE(written == big + "\n" + big + "\n" + big + "\n") << written.size() << " bytes";
    });
    transport.Flush();
    EXPECT_FALSE(transport.output_closed());
    close(out[1]);
    drain_later.join();
  }
  EXPECT_TRUE(clean_end);
  EXPECT_EQ(seen, std::vector<std::string>{"late"});
  close(in[0]);
  close(out[0]);
}

TEST(StdioTransportTest, StopsReadingWhileTheBacklogIsOverItsBound) {
  constexpr std::size_t kBound = 200 * 1024;
  constexpr std::size_t kAnswer = 50 * 1024;
  constexpr int kLines = 100;
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  StdioTransport transport(in[0], out[1], kBound);
  // Input lines of 40 KiB: one read brings at most two of them.
  std::thread feeder([&] {
    const std::string line(40 * 1024, 'q');
    for (int i = 0; i < kLines; ++i) WriteAllTo(in[1], line + "\n");
    close(in[1]);
  });
  std::atomic<int> seen{0};
  std::size_t worst_backlog = 0;
  std::thread reader([&] {
    StdioTransport::Callbacks callbacks;
    callbacks.on_line = [&](std::string) {
      worst_backlog = std::max(worst_backlog, transport.backlog_bytes());
      transport.WriteLine(std::string(kAnswer, 'a'));
      ++seen;
    };
    transport.ReadLoop(callbacks);
  });
  // Nobody reads the output for a while: an unbounded reader would race
  // through every line meanwhile.
  while (seen < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(seen, kLines);
  std::thread drainer([&] { EXPECT_EQ(Drain(out[0]).size(), kLines * (kAnswer + 1)); });
  reader.join();
  feeder.join();
  transport.Flush();
  close(out[1]);
  drainer.join();
  EXPECT_EQ(seen, kLines);  // reading resumed as the output drained
  EXPECT_LE(worst_backlog, kBound + 2 * (kAnswer + 1));
  close(in[0]);
  close(out[0]);
}

// Several threads write lines of many sizes at once, to each kind of output
// a host may give: every line must arrive whole, and each thread's lines in
// the order it wrote them, whether a line went out at once, in part, or
// through the writer thread.
TEST(StdioTransportTest, ConcurrentLinesArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 120;
  auto line_of = [](int thread, int seq) {
    const std::size_t filler = static_cast<std::size_t>(seq) * 1373 % 70000;
    return std::to_string(thread) + ":" + std::to_string(seq) + ":" +
           std::string(filler, static_cast<char>('a' + thread));
  };
  enum class Output { kPipe, kSmallPipeSlowReader, kSocketPair, kRegularFile };
  for (Output kind :
       {Output::kPipe, Output::kSmallPipeSlowReader, Output::kSocketPair, Output::kRegularFile}) {
    SCOPED_TRACE(static_cast<int>(kind));
    int read_fd = -1, write_fd = -1;
    FILE* file = nullptr;
    if (kind == Output::kRegularFile) {
      file = std::tmpfile();
      ASSERT_NE(file, nullptr);
      write_fd = fileno(file);
    } else if (kind == Output::kSocketPair) {
      int fds[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      read_fd = fds[0];
      write_fd = fds[1];
    } else {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      read_fd = fds[0];
      write_fd = fds[1];
      if (kind == Output::kSmallPipeSlowReader) fcntl(write_fd, F_SETPIPE_SZ, 4096);
    }
    std::string written;
    std::thread drainer;
    if (read_fd >= 0) {
      drainer = std::thread([&, slow = kind == Output::kSmallPipeSlowReader] {
        char buf[4096];
        for (int reads = 0;; ++reads) {
          if (slow && reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ssize_t n = read(read_fd, buf, sizeof buf);
          if (n <= 0) break;
          written.append(buf, static_cast<std::size_t>(n));
        }
      });
    }
    {
      StdioTransport transport(-1, write_fd);
      std::vector<std::thread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
          for (int i = 0; i < kLinesEach; ++i) EXPECT_TRUE(transport.WriteLine(line_of(t, i)));
        });
      }
      for (auto& w : writers) w.join();
      transport.Flush();
      EXPECT_EQ(transport.backlog_bytes(), 0u);
    }
    if (file != nullptr) {
      std::rewind(file);
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) written.append(buf, n);
      std::fclose(file);
    } else {
      close(write_fd);
      drainer.join();
      close(read_fd);
    }
    std::vector<int> next(kThreads, 0);
    std::size_t start = 0;
    int lines = 0;
    while (start < written.size()) {
      const std::size_t end = written.find('\n', start);
      ASSERT_NE(end, std::string::npos) << "output ends inside a line";
      const std::string line = written.substr(start, end - start);
      const int thread = line[0] - '0';
      ASSERT_TRUE(thread >= 0 && thread < kThreads) << line.substr(0, 40);
      ASSERT_EQ(line, line_of(thread, next[thread])) << "line " << lines;
      ++next[thread];
      ++lines;
      start = end + 1;
    }
    EXPECT_EQ(lines, kThreads * kLinesEach);
  }
}

}  // namespace
}  // namespace tarnwick::mcp
