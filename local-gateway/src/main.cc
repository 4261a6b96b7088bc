// Process entry of the local gateway: options, logging, the two stores, the
// HTTP server, and a clean stop on SIGINT or SIGTERM. Standard output carries
// exactly one line, the base URL, once the socket listens.
#include <pthread.h>
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "command_line.h"
#include "data_dir_lock.h"
#include "embedding_endpoint.h"
#include "http_server.h"
#include "object_store.h"
#include "storage_routes.h"
#include "table_routes.h"

namespace {

using namespace tarnwick::local_gateway;

int Fail(const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  return 1;
}

void InitLogging(const std::string& level) {
  auto logger = std::make_shared<spdlog::logger>("tarnwick_local_gateway",
                                                 std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::from_str(level));
  spdlog::set_default_logger(std::move(logger));
}

ServerLimits ServerLimitsOf(const Options& options) {
  ServerLimits limits;
  limits.max_connections = options.max_connections;
  limits.head_timeout = std::chrono::seconds(options.head_timeout_seconds);
  limits.idle_timeout = std::chrono::seconds(options.idle_timeout_seconds);
  limits.worker_threads = options.worker_threads;
  return limits;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that hangs up mid-answer must end that answer, not the process.
  ::signal(SIGPIPE, SIG_IGN);

  auto parsed = ParseCommandLine(argc, argv, std::cout, std::cerr);
  if (!parsed.options) return parsed.exit_code;
  const Options options = std::move(*parsed.options);
  InitLogging(options.log_level);

  // Blocked before any thread starts, so every thread inherits the mask and
  // only the signal thread below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::filesystem::path data_dir = options.data_dir;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec)
    return Fail("cannot create the data directory " + data_dir.string() + ": " + ec.message());

  // Held until main returns; taken before either store opens, since opening
  // the object store clears incoming/ of another gateway's uploads.
  auto lock = DataDirLock::Acquire(data_dir);
  if (!lock) return Fail(lock.error());

  auto objects = ObjectStore::Open(data_dir);
  if (!objects) return Fail(objects.error());
  GatewayServer server(options.api_key, ServerLimitsOf(options));
  AddStorageRoutes(server, **objects);
  TableLimits table_limits;
  table_limits.statement_time = std::chrono::seconds(options.statement_timeout_seconds);
  if (options.approximate_from_rows == 0) {
    table_limits.approximate_from_rows = std::numeric_limits<std::size_t>::max();
  } else if (options.approximate_from_rows > 0) {
    table_limits.approximate_from_rows = static_cast<std::size_t>(options.approximate_from_rows);
  }
  std::shared_ptr<const Embedder> embedder;  // the built-in local embedding
  if (!options.embedding_url.empty()) {
    EmbeddingEndpointConfig endpoint;
    endpoint.url = options.embedding_url;
    endpoint.model = options.embedding_model;
    endpoint.api_key = options.embedding_key;
    endpoint.timeout = std::chrono::seconds(options.embedding_timeout_seconds);
    endpoint.batch_size = options.embedding_batch;
    auto made = MakeEndpointEmbedder(endpoint);
    if (!made) return Fail(made.error());
    embedder = std::move(*made);
    // The key stays out of the log.
    spdlog::info("dense vectors from the model '{}' at {}", options.embedding_model,
                 *EmbeddingsRequestUrl(options.embedding_url));
  }
  auto table =
      TableStore::Open(data_dir / "table.db", table_limits, std::move(embedder), options.reembed);
  if (!table) return Fail(table.error());
  AddTableRoutes(server, **table);

  auto port = server.Bind(options.host, options.port);
  if (!port) return Fail(port.error());

  std::atomic<bool> signalled{false};
  std::thread signal_thread([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    if (signalled.exchange(true)) return;
    spdlog::info("signal {}: finishing the requests in flight, then stopping", signal_number);
    // Running statements are interrupted (their requests get a 503) so the
    // process ends within seconds even while a long query runs.
    (*table)->Stop();
    server.Stop();
  });

  const std::string url = BaseUrl(options.host, *port);
  std::cout << url << "\n" << std::flush;
  spdlog::info("listening on {}; data in {}", url, data_dir.string());
  server.Run();

  // Run also ends without a signal when the accept loop fails; wake the
  // signal thread so it can be joined.
  // SIGTERM is blocked in every thread and taken only by the signal thread's
  // sigwait: this wakes that thread, it does not end it.
  if (!signalled.exchange(true)) {
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
    pthread_kill(signal_thread.native_handle(), SIGTERM);
  }
  signal_thread.join();
  spdlog::info("stopped");
  return 0;
}
