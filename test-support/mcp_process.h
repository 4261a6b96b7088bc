// Drives the built server binary over pipes, the way an MCP host does: spawns
// it in a fresh temporary working directory (so no stray `.env` is picked up)
// with only the given environment plus PATH and HOME, writes JSON-RPC lines to
// its stdin and reads lines from its stdout. A background thread drains stderr.
// Not thread-safe: one test thread drives one process.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.h"
#include "json_text.h"
#include "scoped_temp_dir.h"

namespace tarnwick::testing {

class McpProcess {
 public:
  struct Options {
    // The server program; the one this build made when empty.
    std::string binary;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Working directory; a fresh temporary directory when empty.
    std::string cwd;
    // Hands the server its stdin and stdout with O_NONBLOCK set, as some hosts do.
    bool nonblocking_stdio = false;
    // Starts the server with descriptor 1 closed.
    bool close_stdout = false;
    // Starts the server with descriptor 0 closed.
    bool close_stdin = false;
    // Starts the server with /dev/null as its stdin.
    bool null_stdin = false;
  };

  explicit McpProcess(Options options);
  ~McpProcess();
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  void SendLine(std::string_view line);
  void Send(const Json& message);
  // The next stdout line parsed as JSON; nothing on time-out or end of output.
  std::optional<Json> ReadMessage(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The next raw stdout line.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Sends a request with a fresh numeric id and returns its response; other
  // messages read meanwhile are kept for later ReadMessage calls.
  Json Request(const std::string& method, Json params = Json::object());
  // initialize (protocol 2024-11-05) + notifications/initialized; returns the initialize response.
  Json Initialize();
  // tools/call; returns the whole JSON-RPC response.
  Json CallTool(const std::string& name, Json arguments = Json::object());

  // Writes `line` and its newline one byte per write call, pausing between
  // them, so the server receives the message in many separate reads.
  void SendLineBytewise(std::string_view line);
  // Sends a signal to the server process.
  void Signal(int signal_number);
  // Waits (up to `timeout`) until stderr holds `text`; false on time-out.
  bool WaitForStderr(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15));

  void CloseStdin();
  // Closes our end of the server's stdout, as a host that went away would.
  void CloseStdout();
  // Exit status, or -1 on time-out (the process is then killed).
  int WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::string Stderr();
  int pid() const { return pid_; }
  const std::string& temp_dir() const { return cwd_; }

 private:
  Json WaitForId(const Json& id);

  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ScopedTempDir> own_cwd_;  // when no working directory was given
  std::string cwd_;
  std::string out_buffer_;
  std::size_t out_scanned_ = 0;  // out_buffer_ holds no newline before this
  std::vector<Json> pending_;
  int next_id_ = 1;
  std::optional<int> exit_status_;
  DrainedOutput stderr_;
};

}  // namespace tarnwick::testing
