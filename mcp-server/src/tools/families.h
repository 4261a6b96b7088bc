// Entry points of the tool families. Each registers its tools when its
// endpoint's client exists; the server calls them in this order.
#pragma once

#include <memory>

#include "client/api.h"
#include "mcp/tool_registry.h"

namespace tarnwick::tools {

// search, get_adjacent_chunks (TABLE endpoint).
void RegisterSearchTools(mcp::ToolRegistry& registry,
                         std::shared_ptr<client::TarnwickClient> table);
// get_schema, get_indexed_count, scan_data (TABLE endpoint).
void RegisterTableReadTools(mcp::ToolRegistry& registry,
                            std::shared_ptr<client::TarnwickClient> table);
// update_data, delete_data, insert_data (TABLE endpoint).
void RegisterTableWriteTools(mcp::ToolRegistry& registry,
                             std::shared_ptr<client::TarnwickClient> table);
// The seven storage tools (STORAGE endpoint).
void RegisterStorageTools(mcp::ToolRegistry& registry,
                          std::shared_ptr<client::TarnwickClient> storage);

}  // namespace tarnwick::tools
