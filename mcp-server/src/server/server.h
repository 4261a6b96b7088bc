// TarnwickMcpServer: the object the MCP session serves. It owns the gateway
// clients and the tool registry built from them; both are read-only once
// built and shared by every call without locks.
#pragma once

#include <array>
#include <string_view>

#include "client/api.h"
#include "mcp/session.h"
#include "mcp/tool_registry.h"

namespace tarnwick::server {

inline constexpr std::string_view kServerName = "tarnwick-mcp-server";
inline constexpr std::string_view kServerTitle = "Tarnwick MCP Server";

// The tools that change data at the gateway; read-only mode leaves them out.
inline constexpr std::array<std::string_view, 6> kWriteTools = {"insert_data",   "update_data",
                                                                "delete_data",   "upload_object",
                                                                "delete_object", "delete_objects"};

struct ServerOptions {
  // Registers none of kWriteTools: they are absent from tools/list and a call
  // to one is answered like a call to any unknown name.
  bool read_only = false;
};

class TarnwickMcpServer {
 public:
  // Registers the tools of every configured endpoint. Cannot fail.
  explicit TarnwickMcpServer(client::TarnwickClients clients, ServerOptions options = {});

  // The initialize answer's capabilities and server information.
  mcp::ServerIdentity GetInfo() const;
  const mcp::ToolRegistry& registry() const { return registry_; }
  const client::TarnwickClients& clients() const { return clients_; }

 private:
  client::TarnwickClients clients_;
  mcp::ToolRegistry registry_;
};

}  // namespace tarnwick::server
