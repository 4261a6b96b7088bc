// The STORAGE endpoint's HTTP routes (the version 1 storage paths) over an
// ObjectStore: listing with filters, streamed download, streamed multipart
// upload, single and bulk delete. Answers are {"success": true, "data": ...}
// or {"success": false, "error": "..."} with a 4xx/5xx status.
//
// `store` must outlive `server`'s serving.
#pragma once

#include "http_server.h"
#include "object_store.h"

namespace tarnwick::local_gateway {

void AddStorageRoutes(GatewayServer& server, ObjectStore& store);

// "2026-12-15T09:00:00Z" for seconds since the Unix epoch.
std::string Rfc3339Utc(std::int64_t unix_seconds);

}  // namespace tarnwick::local_gateway
