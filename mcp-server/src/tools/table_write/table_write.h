// The table write tools: `insert_data` (rows embedded by the gateway on the
// way in), `update_data` and `delete_data` (rows chosen by an SQL condition).
// Their argument records, the argument checks with the bodies they lead to,
// and the handlers, which follow the table family's gateway outcome rule.
// The one guard kept here: a condition-less update or delete, which would
// touch every row, needs `allow_all`.
//
// Threading: the builders keep no state; the handlers share only the TABLE
// client, which is safe to use from many calls at once.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "args/args.h"
#include "client/api.h"
#include "mcp/tool_registry.h"
#include "util/json.h"

namespace tarnwick::tools {

enum class EmbeddingType { kDense, kSparse };

}  // namespace tarnwick::tools

template <>
struct tarnwick::args::EnumTraits<tarnwick::tools::EmbeddingType> {
  static constexpr std::string_view kName = "EmbeddingType";
  static constexpr std::array<std::pair<tarnwick::tools::EmbeddingType, std::string_view>, 2>
      kValues{{{tarnwick::tools::EmbeddingType::kDense, "dense"},
               {tarnwick::tools::EmbeddingType::kSparse, "sparse"}}};
};

namespace tarnwick::tools {

struct DeleteDataArgs {
  std::optional<std::string> delete_condition;
  bool allow_all = false;

  static constexpr args::RecordInfo kInfo{
      "DeleteDataArgs", "Arguments for the `delete_data` tool (v2)", args::Openness::kOpen};
  static void Describe(args::Fields<DeleteDataArgs>& f);
};

struct EmbeddingConfigArgs {
  EmbeddingType embedding_type = EmbeddingType::kDense;
  std::string embedding_target;

  static constexpr args::RecordInfo kInfo{"EmbeddingConfigArgs", "", args::Openness::kOpen};
  static void Describe(args::Fields<EmbeddingConfigArgs>& f);
};

struct InsertDataArgs {
  std::vector<Json> data;
  std::string embedding_source;
  std::vector<EmbeddingConfigArgs> embedding_config;

  static constexpr args::RecordInfo kInfo{
      "InsertDataArgs", "Arguments for the `insert_data` tool (v2)", args::Openness::kOpen};
  static void Describe(args::Fields<InsertDataArgs>& f);
};

struct UpdateDataArgs {
  std::optional<std::string> update_condition;
  std::string update_values;
  bool allow_all = false;

  static constexpr args::RecordInfo kInfo{
      "UpdateDataArgs", "Arguments for the `update_data` tool (v2)", args::Openness::kOpen};
  static void Describe(args::Fields<UpdateDataArgs>& f);
};

// The request bodies after the tool's argument checks; a failed check gives
// its message instead. Conditions are sent trimmed, values and the embedding
// source exactly as given.
tl::expected<Json, std::string> BuildDeleteRequest(const DeleteDataArgs& arguments);
tl::expected<Json, std::string> BuildInsertRequest(const InsertDataArgs& arguments);
tl::expected<Json, std::string> BuildUpdateRequest(const UpdateDataArgs& arguments);

// Registers the family's tools on a configured endpoint: `table` is not null
// (an endpoint that is not configured gets no tools at all, so a handler
// never needs to check). The handlers keep their own reference to it.
void RegisterTableWriteTools(mcp::ToolRegistry& registry,
                             std::shared_ptr<client::TarnwickClient> table);

}  // namespace tarnwick::tools
