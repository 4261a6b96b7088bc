// Process entry: settings, logging, clients, server, and the stdio service.
// It wires the pieces together and turns the outcome into the exit status.
#include <signal.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/api.h"
#include "config/command_line.h"
#include "config/dot_env.h"
#include "config/endpoints.h"
#include "log/logging.h"
#include "mcp/session.h"
#include "mcp/termination_signals.h"
#include "mcp/transport.h"
#include "server/server.h"
#include "util/blocking.h"
#include "util/memory.h"
#include "version.h"

namespace {

using namespace tarnwick;

constexpr std::string_view kTarget = "tarnwick_mcp_server";

// "Error: {}" with the message and, when there is one, its cause chain.
int Fail(const std::string& message, const std::vector<std::string>& causes = {}) {
  std::string text = "Error: " + message + "\n";
  if (!causes.empty()) {
    text += "\nCaused by:\n";
    for (const auto& cause : causes) text += "    " + cause + "\n";
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  return 1;
}

std::string QuotedList(const std::vector<std::string>& labels) {
  std::string out = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + labels[i] + "\"";
  }
  return out + "]";
}

int Run(int argc, char** argv) {
  const mcp::ClosedStandardDescriptors closed = mcp::OpenClosedStandardDescriptors();
  util::KeepLargeBuffersInTheHeap();
  // A closed stdout must end the service through EPIPE, never through SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  // Before any thread exists, so that all of them inherit the blocked mask.
  mcp::WatchTerminationSignals();

  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  std::optional<std::string> env_file;
  if (!ec) env_file = config::LoadDotEnv(cwd.string());

  auto parsed = config::ParseCli(argc, argv);
  if (!parsed.cli) return parsed.exit_code;
  config::Cli cli = std::move(*parsed.cli);

  // From here on descriptor 1 points at stderr; only the transport can reach
  // the real stdout.
  auto transport = mcp::StdioTransport::TakeOverStdio(closed.out);
  if (!transport) return Fail(transport.error());

  log::InitLogging(cli.log_level);
  log::Info(kTarget, "Starting Tarnwick MCP Server v{}", kVersion);
  if (env_file) log::Debug(kTarget, "Loaded environment file {}", *env_file);

  auto endpoints = config::EndpointConfig::New(cli.table_endpoint, cli.storage_endpoint);
  if (!endpoints.table && !endpoints.storage) {
    const int status = Fail(
        "At least one endpoint must be configured. Use --table-endpoint, --storage-endpoint, to "
        "configure endpoints.");
    // A first-time user lands here: say where the settings go and how to try
    // the server without a gateway of one's own.
    std::fputs(
        "Set TARNWICK_TABLE_ENDPOINT and/or TARNWICK_STORAGE_ENDPOINT in the environment or in a "
        ".env file in the working directory (or a parent), or run `make demo` to try the server "
        "against a local gateway.\n",
        stderr);
    return status;
  }
  log::Info(kTarget, "Configured endpoints: {}", QuotedList(endpoints.ConfiguredEndpoints()));
  if (!cli.verify_ssl) {
    log::Warn(
        kTarget,
        "TLS certificate verification is DISABLED - set TARNWICK_VERIFY_SSL=true for production!");
  }

  // The runtime outlives the server: a transfer that ends late still resumes
  // its caller on this context, and the clients' transfers run on it. One
  // thread runs it (blocking file work has a pool of its own). Every thread
  // shares one heap, so that a burst's memory goes back once idle
  // (util::KeepLargeBuffersInTheHeap), and further workers only queued on
  // that heap's lock: 200 concurrent searches took 35 ms past a 500 ms
  // gateway delay with 15 workers on 15 cores, 26 to 32 with 4, 16 to 23 with
  // 2 and 15 to 18 with one; on two cores 23 ms with one against 28 for the
  // earlier build with a worker per core. Large scans took as long.
  asio::io_context io(1);
  auto clients = client::TarnwickClients::NewWithOptions(io.get_executor(), endpoints, cli.api_key,
                                                         !cli.verify_ssl);
  if (!clients) {
    const auto& error = clients.error();
    std::vector<std::string> causes;
    if (!error.cause.empty()) causes.push_back(error.cause);
    return Fail(error.Display(), causes);
  }
  if (clients->table)
    log::Info(kTarget, "Tool enabled: search, get_adjacent_chunks (TABLE endpoint)");
  if (clients->storage) log::Info(kTarget, "Tool enabled: upload_object (STORAGE endpoint)");

  if (cli.read_only) {
    std::string left_out;
    for (std::string_view name : server::kWriteTools) {
      if (!left_out.empty()) left_out += ", ";
      left_out += name;
    }
    log::Info(kTarget, "Read-only mode: tools that change data are not registered ({})", left_out);
  }
  server::TarnwickMcpServer server(std::move(*clients), {.read_only = cli.read_only});
  log::Info(kTarget, "MCP Server ready (tarnwick-mcp), waiting for requests on stdin...");

  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });

  mcp::Session session(io, **transport, server.registry(), server.GetInfo(),
                       cli.max_calls_in_flight);
  mcp::SetTerminationHook([&session](int signal_number) {
    log::Debug(kTarget, "signal {} received: stopping", signal_number);
    session.CancelAll(mcp::kShutdownGrace);
  });
  auto outcome = session.Serve();

  if (outcome && *outcome == mcp::StopReason::kOutputClosed) {
    // The calls in flight were cancelled and have cleaned up (or run out of
    // time); the reader may be blocked on stdin for ever, so leave without it.
    log::Info(kTarget, "Tarnwick MCP Server stopped: {}", mcp::StopReasonName(*outcome));
    std::fflush(stderr);
    _exit(0);
  }
  mcp::SetTerminationHook({});
  work.reset();
  io.stop();
  loop.join();
  // The blocking-work threads may still be returning from a post to `io`.
  util::BlockingPool().join();
  if (!outcome) return Fail(outcome.error());
  log::Info(kTarget, "Tarnwick MCP Server stopped: {}", mcp::StopReasonName(*outcome));
  return 0;
}

}  // namespace

// Nothing is meant to throw this far (a library's exceptions stay in the
// module that called it); should one arrive all the same, the process ends
// with its message and status 1 rather than an abort.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fputs("Error: unexpected failure: ", stderr);
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
  } catch (...) {
    std::fputs("Error: unexpected failure\n", stderr);
  }
  return 1;
}
