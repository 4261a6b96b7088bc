// TarnwickMcpServer: the object the MCP session serves. It owns the gateway
// clients and the tool registry built from them; both are read-only once
// built and shared by every call without locks.
#pragma once

#include "client/api.h"
#include "mcp/session.h"
#include "mcp/tool_registry.h"

namespace tarnwick::server {

inline constexpr std::string_view kServerName = "tarnwick-mcp-server";
inline constexpr std::string_view kServerTitle = "Tarnwick MCP Server";
inline constexpr std::string_view kServerVersion = "0.1.0";

class TarnwickMcpServer {
 public:
  // Registers the tools of every configured endpoint. Cannot fail.
  explicit TarnwickMcpServer(client::TarnwickClients clients);

  // The initialize answer's capabilities and server information.
  mcp::ServerIdentity GetInfo() const;
  const mcp::ToolRegistry& registry() const { return registry_; }
  const client::TarnwickClients& clients() const { return clients_; }

 private:
  client::TarnwickClients clients_;
  mcp::ToolRegistry registry_;
};

}  // namespace tarnwick::server
