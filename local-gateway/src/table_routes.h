// The TABLE endpoint's HTTP routes (the version 2 data paths) over a
// TableStore: each route parses the JSON body (refusing what is not a JSON
// object), calls the store and sends the store's status and body.
//
// `store` must outlive `server`'s serving.
#pragma once

#include "http_server.h"
#include "table/table_store.h"

namespace tarnwick::local_gateway {

void AddTableRoutes(GatewayServer& server, TableStore& store);

}  // namespace tarnwick::local_gateway
