// The search tool family: `search` (dense, sparse or hybrid search with the
// embeddings computed by the gateway) and `get_adjacent_chunks` (the chunks
// before and after a hit), their argument records, request-body builders,
// row finders and payload builders. Both tools post one request to the TABLE
// endpoint and answer with a search-family payload whose `timestamp` and
// `processing_time_ms` are whole milliseconds.
//
// Threading: the functions keep no state; the handlers share only the TABLE
// client, which is safe to use from many calls at once.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/args.h"
#include "client/api.h"
#include "mcp/tool_registry.h"
#include "util/json.h"

namespace tarnwick::tools {

enum class SearchMode { kDense, kSparse, kHybrid };

}  // namespace tarnwick::tools

template <>
struct tarnwick::args::EnumTraits<tarnwick::tools::SearchMode> {
  static constexpr std::string_view kName = "SearchMode";
  static constexpr std::array<std::pair<tarnwick::tools::SearchMode, std::string_view>, 3> kValues{
      {{tarnwick::tools::SearchMode::kDense, "dense"},
       {tarnwick::tools::SearchMode::kSparse, "sparse"},
       {tarnwick::tools::SearchMode::kHybrid, "hybrid"}}};
};

namespace tarnwick::tools {

// "id, text, metadata": the columns asked for when the agent names none.
std::string DefaultProjection();

struct SearchArgs {
  std::string query;
  SearchMode search_mode = SearchMode::kHybrid;
  std::int32_t top_k = 3;
  std::optional<std::string> metadata_filter;
  std::optional<std::string> filter;
  std::string projection = DefaultProjection();
  std::optional<std::string> dense_column;
  std::optional<std::string> sparse_column;
  std::int32_t ef_search = 150;
  std::int32_t rrf_k = 60;

  static constexpr args::RecordInfo kInfo{"SearchArgs", "Arguments for the `search` tool",
                                          args::Openness::kOpen};
  static void Describe(args::Fields<SearchArgs>& f);
};

struct AdjacentChunksArgs {
  std::string document_id;
  std::string chunk_sequence;

  static constexpr args::RecordInfo kInfo{
      "AdjacentChunksArgs", "Arguments for the `get_adjacent_chunks` tool", args::Openness::kOpen};
  static void Describe(args::Fields<AdjacentChunksArgs>& f);
};

// The /v2/data/search body: clamped top_k, the mode's sections, the filter
// condition and the trimmed projection. Built before any check so that every
// payload can echo it.
Json build_search_request(const SearchArgs& args);

// Chunk records of the rows at data.data (only when its first element is an
// array: that inner array), else data.results, else results. Non-object rows
// are dropped.
std::vector<Json> extract_search_results(const Json& response);

Json build_search_payload(bool success, std::string_view query, std::string_view search_mode,
                          std::uint64_t processing_time_ms, std::vector<Json> results,
                          const std::optional<std::string>& error,
                          std::optional<std::uint16_t> status, Json request_body);

// The /v2/data/scan body fetching the neighbours by identifier.
Json build_adjacent_scan_request(const std::optional<std::string>& previous_id,
                                 const std::string& next_id);

struct AdjacentChunks {
  std::optional<Json> previous;
  std::optional<Json> next;
};

// Finds the neighbours among the scan answer's rows by exact identifier.
// Unlike the search tool, a data.data whose first element is not an array is
// itself the row list.
AdjacentChunks extract_adjacent_chunks(const Json& response,
                                       const std::optional<std::string>& previous_id,
                                       const std::string& next_id);

Json build_adjacent_chunks_payload(bool success, std::string_view current_chunk_id,
                                   std::optional<Json> previous_chunk,
                                   std::optional<Json> next_chunk, std::uint64_t processing_time_ms,
                                   const std::optional<std::string>& error,
                                   std::optional<std::uint16_t> status, Json request_body);

// Registers the family's tools on a configured endpoint: `table` is not null
// (an endpoint that is not configured gets no tools at all, so a handler
// never needs to check). The handlers keep their own reference to it.
void RegisterSearchTools(mcp::ToolRegistry& registry,
                         std::shared_ptr<client::TarnwickClient> table);

}  // namespace tarnwick::tools
