// The table read tools on the TABLE endpoint: `get_schema`,
// `get_indexed_count` and `scan_data`, their argument records and
// RegisterTableReadTools. Each sends one request, judged by the table
// family's rule (tools/shared/table_payloads.h).
//
// Threading: the handlers keep no state; they share only the TABLE client,
// which is safe to use from many calls at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "args/args.h"
#include "client/api.h"
#include "mcp/tool_registry.h"

namespace tarnwick::tools {

// For the tools without parameters.
struct EmptyArgs {
  static constexpr args::RecordInfo kInfo{"EmptyArgs", "Empty args for tools without parameters",
                                          args::Openness::kOpen};
  static void Describe(args::Fields<EmptyArgs>&) {}
};

struct ScanDataArgs {
  std::string projection = "id, text, metadata";
  std::optional<std::string> filter;
  std::int32_t limit = 20;
  bool include_metrics = false;

  static constexpr args::RecordInfo kInfo{"ScanDataArgs", "Arguments for the `scan_data` tool (v2)",
                                          args::Openness::kOpen};
  static void Describe(args::Fields<ScanDataArgs>& f) {
    f.Optional("projection", &ScanDataArgs::projection,
               "Columns to return (comma separated). Defaults to \"id, text, metadata\"")
        .Optional("filter", &ScanDataArgs::filter, "SQL WHERE clause filter (optional)")
        .Optional("limit", &ScanDataArgs::limit,
                  "Number of rows to return (0 = no limit). Defaults to 20")
        .Optional("include_metrics", &ScanDataArgs::include_metrics,
                  "Include metrics in the response (optional)");
  }
};

// Registers the family's tools on a configured endpoint: `table` is not null
// (an endpoint that is not configured gets no tools at all, so a handler
// never needs to check). The handlers keep their own reference to it.
void RegisterTableReadTools(mcp::ToolRegistry& registry,
                            std::shared_ptr<client::TarnwickClient> table);

}  // namespace tarnwick::tools
