// Fixture for whole-product tests: a local gateway started on a free port with
// a fresh data directory, and (on demand) the MCP server binary pointed at it
// for both endpoints with a fresh agent temp directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "gateway_process.h"
#include "mcp_process.h"
#include "scoped_temp_dir.h"
#include "tool_calls.h"

namespace tarnwick::testing {

class LocalProductTest : public ::testing::Test {
 protected:
  static constexpr char kKey[] = "local-key-1";

  LocalProductTest() {
    data_ = dir_.path() / "data";
    temp_ = dir_.path() / "agent-temp";
    std::filesystem::create_directories(temp_);
    gateway_.emplace(data_, kKey);
  }
  // The server goes before the gateway, and both before their directories.
  void TearDown() override {
    server_.reset();
    gateway_.reset();
  }

  McpProcess& Server() {
    if (!server_) {
      server_ = StartInitialized({{"TARNWICK_API_KEY", kKey},
                                  {"TARNWICK_TABLE_ENDPOINT", gateway_->base_url()},
                                  {"TARNWICK_STORAGE_ENDPOINT", gateway_->base_url()},
                                  {"TARNWICK_TEMP_DIR", temp_.string()}});
    }
    return *server_;
  }
  Json Call(const std::string& tool, Json arguments) {
    return ToolPayload(Server().CallTool(tool, std::move(arguments)));
  }

  // Every entry under `dir`, relative to it.
  static std::set<std::string> Entries(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      names.insert(e.path().lexically_relative(dir).string());
    }
    return names;
  }

  ScopedTempDir dir_{"local-product"};
  std::filesystem::path data_, temp_;
  std::optional<GatewayProcess> gateway_;
  std::unique_ptr<McpProcess> server_;
};

}  // namespace tarnwick::testing
