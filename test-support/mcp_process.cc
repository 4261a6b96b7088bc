/*
 * Runs the server binary as a child process and talks JSON-RPC to it, one message per line over
 * its stdin and stdout. Request sends a message with a fresh id and WaitForId reads lines until
 * the matching response appears, parking other messages in pending_ for later reads. Stderr is
 * drained by its own thread throughout. Failures to read or parse come back as JSON objects with a
 * marker key, so that a test's own checks report them.
 */
#include "mcp_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "child_process.h"
#include "eventually.h"

namespace tarnwick::testing {

McpProcess::McpProcess(Options options) {
  // Writing to a server that has exited then returns an error, which SendLine handles, and does
  // not kill the test.
  signal(SIGPIPE, SIG_IGN);
  if (options.cwd.empty()) {
    own_cwd_.emplace("tarnwick-test");
    cwd_ = own_cwd_->path().string();
  } else {
    cwd_ = options.cwd;
  }
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children, where a stray copy would hold a pipe
  // open and hide end of input.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  ChildOptions child{
      .binary = options.binary.empty() ? std::string(TARNWICK_SERVER_BINARY) : options.binary,
      .args = options.args,
      .env = options.env,
      .stdin_fd = in[0],
      .stdout_fd = out[1],
      .stderr_fd = err[1],
      .in_child = [&options, this] {
        // Runs in the child after its stdio is in place, so 0 and 1 are the child's own
        // descriptors here.
        if (options.close_stdout) close(1);
        if (options.close_stdin) close(0);
        if (options.null_stdin) {
          const int null_fd = open("/dev/null", O_RDONLY);
          if (null_fd < 0 || dup2(null_fd, 0) != 0) return false;
          close(null_fd);
        }
        if (options.nonblocking_stdio) {
          // The flag belongs to the child's end of each pipe; the ends kept by the test remain
          // blocking.
          fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
          fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
        }
        return chdir(cwd_.c_str()) == 0;
      }};
  pid_ = SpawnChild(child);
  // The child's ends must be closed here, or reads of its stdout and stderr would never reach end
  // of input.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  stderr_.Start(stderr_fd_);
}

// Kills and reaps a child not yet waited for. Its death ends stderr, which lets Join return, and
// the descriptor is closed only after the thread has stopped reading it.
McpProcess::~McpProcess() {
  if (!exit_status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stderr_.Join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

void McpProcess::SendLine(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::size_t off = 0;
  while (off < data.size()) {
    // A pipe may accept only part of a long line, so the rest is sent in further rounds.
    ssize_t n = write(stdin_fd_, data.data() + off, data.size() - off);
    if (n <= 0) return;  // the server went away; the test sees it on read
    off += static_cast<std::size_t>(n);
  }
}

void McpProcess::Send(const Json& message) { SendLine(DumpJson(message)); }

// Returns the next line without its newline, or nothing on timeout or end of input. Bytes of an
// unfinished line stay buffered, so a later call can complete it. A complete line already in the
// buffer is returned even with a zero timeout.
std::optional<std::string> McpProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Only bytes not searched before: a long answer arrives in many reads.
    if (auto nl = out_buffer_.find('\n', out_scanned_); nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      // The remaining bytes may hold further whole lines, so the search restarts at the front.
      out_scanned_ = 0;
      return line;
    }
    out_scanned_ = out_buffer_.size();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (stdout_fd_ < 0) return std::nullopt;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out_buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<Json> McpProcess::ReadMessage(std::chrono::milliseconds timeout) {
  // Messages parked by WaitForId come first, in the order they arrived.
  if (!pending_.empty()) {
    Json first = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return first;
  }
  auto line = ReadLine(timeout);
  if (!line) return std::nullopt;
  auto parsed = ParseJson(*line);
  if (!parsed) return Json{{"unparsable_line", *line}};
  return parsed;
}

Json McpProcess::WaitForId(const Json& id) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    // A message with a method is a request from the server, whose id may happen to equal ours.
    if (it->contains("id") && (*it)["id"] == id && !it->contains("method")) {
      Json found = std::move(*it);
      pending_.erase(it);
      return found;
    }
  }
  for (;;) {
    // The 30 seconds apply to each line, so a server that keeps sending other messages extends the
    // wait.
    auto line = ReadLine(std::chrono::seconds(30));
    if (!line) return Json{{"harness_error", "no response for id " + id.dump()}};
    auto parsed = ParseJson(*line);
    if (!parsed) return Json{{"unparsable_line", *line}};
    if (parsed->contains("id") && (*parsed)["id"] == id && !parsed->contains("method"))
      return *parsed;
    pending_.push_back(std::move(*parsed));
  }
}

Json McpProcess::Request(const std::string& method, Json params) {
  Json id = next_id_++;
  Send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  return WaitForId(id);
}

Json McpProcess::Initialize() {
  Json response =
      Request("initialize", Json{{"protocolVersion", "2024-11-05"},
                                 {"capabilities", Json::object()},
                                 {"clientInfo", {{"name", "test-host"}, {"version", "1.0"}}}});
  // A notification carries no id, so no answer is awaited.
  Send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  return response;
}

Json McpProcess::CallTool(const std::string& name, Json arguments) {
  return Request("tools/call", Json{{"name", name}, {"arguments", std::move(arguments)}});
}

// Delivers the line in single-byte writes, so the server has to assemble it from many small reads.
void McpProcess::SendLineBytewise(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  for (char c : data) {
    if (write(stdin_fd_, &c, 1) != 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void McpProcess::Signal(int signal_number) { kill(pid_, signal_number); }

// Searches all stderr collected so far, so text printed before the call also counts.
bool McpProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return Eventually([&] { return Stderr().find(text) != std::string::npos; }, timeout);
}

void McpProcess::CloseStdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  // The -1 keeps the destructor from closing the descriptor again.
  stdin_fd_ = -1;
}

void McpProcess::CloseStdout() {
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

int McpProcess::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the first result is kept, including the -1 of a timeout.
  if (exit_status_) return *exit_status_;
  exit_status_ = WaitForExit(pid_, timeout);
  // After this, Stderr() holds everything up to end of input.
  stderr_.Join();
  return *exit_status_;
}

std::string McpProcess::Stderr() { return stderr_.Text(); }

}  // namespace tarnwick::testing
