#include "fuzz_server.h"

#include <stdlib.h>

#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/api.h"
#include "config/endpoints.h"
#include "log/logging.h"

namespace tarnwick::fuzz {

server::TarnwickMcpServer& SharedServer() {
  static server::TarnwickMcpServer* server = [] {
    // Logs would drown the fuzzer's own report; findings show as crashes.
    log::InitLogging("off");
    char temp[] = "/tmp/tarnwick-fuzz-XXXXXX";
    if (mkdtemp(temp) == nullptr) std::abort();
    setenv("TARNWICK_TEMP_DIR", temp, 1);
    const auto endpoints = config::EndpointConfig::New("unsent://gateway", "unsent://gateway");
    // Never run: no request gets as far as the network.
    static asio::io_context unused_io;
    auto clients = client::TarnwickClients::NewWithOptions(unused_io.get_executor(), endpoints,
                                                           "fuzz-key", false);
    if (!clients) {
      std::fprintf(stderr, "cannot build clients: %s\n", clients.error().Display().c_str());
      std::abort();
    }
    return new server::TarnwickMcpServer(std::move(*clients));
  }();
  return *server;
}

}  // namespace tarnwick::fuzz
