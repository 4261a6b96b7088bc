/*
 * Fills the tool registry once, at construction, from whichever gateway clients are present.
 * Normally the families register straight into registry_. In read-only mode they fill a temporary
 * registry first, and what is not in kWriteTools moves on to registry_. GetInfo builds its answer
 * from constants alone.
 */
#include "server/server.h"

#include <algorithm>

#include "tools/storage/storage.h"
#include "tools/table_read/search.h"
#include "tools/table_read/table_read.h"
#include "tools/table_write/table_write.h"
#include "version.h"

namespace tarnwick::server {
namespace {

void RegisterAll(mcp::ToolRegistry& registry, const client::TarnwickClients& clients) {
  if (clients.table) {
    tools::RegisterSearchTools(registry, clients.table);
    tools::RegisterTableReadTools(registry, clients.table);
    tools::RegisterTableWriteTools(registry, clients.table);
  }
  if (clients.storage) tools::RegisterStorageTools(registry, clients.storage);
}

// The exact name is the whole test, so a new tool that changes data must also be listed in
// kWriteTools, or read-only mode keeps it.
bool IsWriteTool(std::string_view name) {
  return std::find(kWriteTools.begin(), kWriteTools.end(), name) != kWriteTools.end();
}

}  // namespace

TarnwickMcpServer::TarnwickMcpServer(client::TarnwickClients clients, ServerOptions options)
    : clients_(std::move(clients)) {
  if (!options.read_only) {
    // Must read clients_: the parameter has already been moved from.
    RegisterAll(registry_, clients_);
    return;
  }
  // The families register as a whole; the write tools are then simply not
  // carried over, so no handler of theirs is reachable in this process.
  mcp::ToolRegistry all;
  RegisterAll(all, clients_);
  for (const auto& record : all.ListTools()) {
    const std::string name = record["name"].get<std::string>();
    if (IsWriteTool(name)) continue;
    registry_.Add(*all.Find(name));
  }
}

mcp::ServerIdentity TarnwickMcpServer::GetInfo() const {
  mcp::ServerIdentity identity;
  identity.capabilities = OrderedJson::object();
  // The key's presence announces tool support; its object may stay empty.
  identity.capabilities["tools"] = OrderedJson::object();
  identity.server_info = OrderedJson::object();
  identity.server_info["name"] = kServerName;
  identity.server_info["title"] = kServerTitle;
  identity.server_info["version"] = kVersion;
  return identity;
}

}  // namespace tarnwick::server
