// A server for the fuzz targets: both endpoints configured with a base URL
// whose scheme no HTTP client speaks, so every tool that gets as far as
// sending fails at once without touching the network, and a private temp
// directory for the storage tools. Built once per fuzzing process and kept
// for its whole life; the registry is read-only and safe to share.
#pragma once

#include "server/server.h"

namespace tarnwick::fuzz {

server::TarnwickMcpServer& SharedServer();

}  // namespace tarnwick::fuzz
