#include "server/server.h"

#include "tools/families.h"

namespace tarnwick::server {

TarnwickMcpServer::TarnwickMcpServer(client::TarnwickClients clients)
    : clients_(std::move(clients)) {
  if (clients_.table) {
    tools::RegisterSearchTools(registry_, clients_.table);
    tools::RegisterTableReadTools(registry_, clients_.table);
    tools::RegisterTableWriteTools(registry_, clients_.table);
  }
  if (clients_.storage) tools::RegisterStorageTools(registry_, clients_.storage);
}

mcp::ServerIdentity TarnwickMcpServer::GetInfo() const {
  mcp::ServerIdentity identity;
  identity.capabilities = OrderedJson::object();
  identity.capabilities["tools"] = OrderedJson::object();
  identity.server_info = OrderedJson::object();
  identity.server_info["name"] = kServerName;
  identity.server_info["title"] = kServerTitle;
  identity.server_info["version"] = kServerVersion;
  return identity;
}

}  // namespace tarnwick::server
