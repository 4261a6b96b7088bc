/*
 * Turns one tool call into one POST and the answer into a tool result. Each handler builds its
 * JSON body from the argument record, awaits `PostToTable`, passes the judged answer to a row
 * finder and wraps what was found in a payload. Failures take the same way out: a local `fail`
 * lambda builds the payload with an error text and, where there is one, the HTTP status. The
 * request body is moved into the payload as the last step, so a handler must not use it after
 * that.
 */
#include "tools/table_read/search.h"

#include <algorithm>
#include <stop_token>
#include <tl/expected.hpp>
#include <utility>

#include "args/register_tool.h"
#include "tools/shared/envelope.h"
#include "tools/shared/gateway_answer.h"
#include "tools/table_read/chunk.h"
#include "util/clock.h"
#include "util/json_readers.h"
#include "util/text.h"

namespace tarnwick::tools {

namespace {

constexpr std::string_view kSearchDescription =
    "Tarnwick 벡터 데이터베이스에서 Dense, Sparse, 또는 Hybrid 검색을 수행합니다.\n"
    "텍스트 쿼리를 입력하면 서버가 자동으로 임베딩을 생성하여 검색합니다.";
// This text tells the agent the endpoint and the filter shape, so it has to change together with
// `build_adjacent_scan_request` and the path in `GetAdjacentChunks`.
constexpr std::string_view kAdjacentDescription =
    "현재 chunk 기준 이전/다음 chunk를 조회합니다.\n"
    "- 호출 API: `POST /v2/data/scan` (1회)\n"
    "- 내부 동작: `id = prev_id OR id = next_id` 필터로 필요한 chunk를 한 번에 조회";

// The three defaults replace zero and negative arguments. They equal the member initialisers of
// `SearchArgs`, so leaving an argument out and sending 0 give the same request; change both places
// together. The cap applies to `top_k` alone: large `ef_search` and `rrf_k` values pass unchanged.
constexpr std::int32_t kDefaultTopK = 3;
constexpr std::int32_t kMaxTopK = 20;
constexpr std::int32_t kDefaultEfSearch = 150;
constexpr std::int32_t kDefaultRrfK = 60;
// BM25 term-frequency saturation and length normalisation.
constexpr double kBm25K1 = 1.2;
constexpr double kBm25B = 0.75;

// The search family writes `error` trimmed, and leaves it out when blank.
void SetError(Json& payload, const std::optional<std::string>& error) {
  // No error and a whitespace-only error end alike, with the key absent: " \n " trims to nothing.
  if (!error) return;
  std::string trimmed = util::Trim(*error);
  if (!trimmed.empty()) payload["error"] = std::move(trimmed);
}

// Sends one JSON POST to the table endpoint and judges the answer by the
// gateway-answer rule with `rule`. `table` must outlive the call; the
// handlers keep their shared_ptr in their frames.
asio::awaitable<GatewayOutcome> PostToTable(client::TarnwickClient& table, std::string path,
                                            const Json& body, const AnswerRule& rule,
                                            std::stop_token stop) {
  client::HttpRequest request;
  request.method = "POST";
  request.path = std::move(path);
  // `body` is serialised before the coroutine waits for the answer, but `rule` is read after it.
  // The caller therefore has to keep the rule alive until this coroutine has finished; the
  // handlers hold it as a local in their own frames.
  request.json_body = util::DumpCompact(body);
  auto result = co_await table.Send(std::move(request), stop);
  // Transport failures and HTTP answers go to the judge alike, so the handlers have a single error
  // branch to write.
  co_return JudgeGatewayAnswer(std::move(result), rule);
}

}  // namespace

std::string DefaultProjection() { return "id, text, metadata"; }

// The default mode is spelled out by hand in the `search_mode` text, so that text must follow the
// member initialiser if the default changes.
void SearchArgs::Describe(args::Fields<SearchArgs>& f) {
  f.Required("query", &SearchArgs::query, "Search query text")
      .OptionalWithoutSchemaDefault("search_mode", &SearchArgs::search_mode,
                                    "Search mode: dense, sparse, or hybrid (default: hybrid)")
      .Optional("top_k", &SearchArgs::top_k, "Number of results to return")
      .Optional("metadata_filter", &SearchArgs::metadata_filter,
                "Filter by metadata content (e.g., \"example.pdf\")")
      .Optional("filter", &SearchArgs::filter, "SQL WHERE clause filter")
      .Optional("projection", &SearchArgs::projection, "Columns to return (comma separated)")
      .Optional("dense_column", &SearchArgs::dense_column,
                "Dense vector column name (optional, uses default if not specified)")
      .Optional("sparse_column", &SearchArgs::sparse_column,
                "Sparse vector column name (optional, uses default if not specified)")
      .Optional("ef_search", &SearchArgs::ef_search, "HNSW ef_search parameter for dense search")
      .Optional("rrf_k", &SearchArgs::rrf_k, "RRF k parameter for hybrid fusion");
}

// The sequence is text, not a number, because chunks are matched by exact identifier: "0151" and
// "151" name different chunks, and a number would lose the zero.
void AdjacentChunksArgs::Describe(args::Fields<AdjacentChunksArgs>& f) {
  f.Required("document_id", &AdjacentChunksArgs::document_id,
             "Document identifier from search results")
      .Required("chunk_sequence", &AdjacentChunksArgs::chunk_sequence,
                "Chunk sequence number (e.g. \"0151\")");
}

// Translates without validating: a blank query is copied in as it stands, and `Search` rejects it
// afterwards.
Json build_search_request(const SearchArgs& arguments) {
  const SearchMode mode = arguments.search_mode;
  Json body = Json::object();
  // Zero and negative values take the default before the cap is applied: -5 and 0 give 3, 7 stays
  // 7, 50 becomes 20.
  body["top_k"] = arguments.top_k <= 0 ? kDefaultTopK : std::min(arguments.top_k, kMaxTopK);
  body["search_mode"] = std::string(args::EnumName(mode));
  // `ef_search` belongs to this section alone, so a sparse search drops it. `value_or` replaces an
  // absent column name only; an empty or padded name is sent unchanged.
  if (mode == SearchMode::kDense || mode == SearchMode::kHybrid) {
    body["dense"] = {
        {"column", arguments.dense_column.value_or("dense_vector")},
        {"text", Json::array({arguments.query})},
        {"parameters",
         {{"ef_search", arguments.ef_search > 0 ? arguments.ef_search : kDefaultEfSearch}}},
    };
  }
  // A second `if` rather than an `else`, because hybrid mode needs both sections.
  if (mode == SearchMode::kSparse || mode == SearchMode::kHybrid) {
    body["sparse"] = {
        {"column", arguments.sparse_column.value_or("sparse_vector")},
        {"text", Json::array({arguments.query})},
        {"parameters", {{"k", kBm25K1}, {"b", kBm25B}}},
    };
  }
  // Only hybrid mode has two rankings to merge. Nothing is merged in this process; the body just
  // asks for it.
  if (mode == SearchMode::kHybrid) {
    body["fusion"] = {
        {"type", "rrf"},
        {"parameters", {{"k", arguments.rrf_k > 0 ? arguments.rrf_k : kDefaultRrfK}}},
    };
  }

  // The agent's own SQL goes as written (trimmed); only the metadata text is
  // escaped, because only it is placed inside a string literal here.
  std::optional<std::string> sql;
  // A blank filter counts as absent. Otherwise "\t" together with a metadata text would produce an
  // empty pair of parentheses, which is not valid SQL.
  if (arguments.filter && !util::IsBlank(*arguments.filter)) sql = util::Trim(*arguments.filter);
  std::optional<std::string> metadata;
  if (arguments.metadata_filter && !util::IsBlank(*arguments.metadata_filter)) {
    // Doubling the quote keeps O'Brien.pdf inside the literal as O''Brien.pdf. `%` and `_` are
    // left alone, so they act as wildcards in the LIKE pattern.
    metadata = escape_single_quotes(util::TrimView(*arguments.metadata_filter));
  }
  if (sql && metadata) {
    // AND binds tighter than OR in SQL. Without the first parentheses, "a = 1 OR b = 2" would have
    // the metadata condition applied to b = 2 only.
    body["filter"] = FillTemplate("({}) AND (metadata LIKE '%{}%')", {*sql, *metadata});
  } else if (metadata) {
    body["filter"] = FillTemplate("metadata LIKE '%{}%'", {*metadata});
  } else if (sql) {
    // When both inputs are blank no branch runs and the body has no `filter` key at all.
    body["filter"] = *sql;
  }

  std::string projection = util::Trim(arguments.projection);
  body["projection"] = projection.empty() ? DefaultProjection() : std::move(projection);
  return body;
}

std::vector<Json> extract_search_results(const Json& response) {
  std::vector<Json> records;
  const Json* rows = util::FindRowArray(response, /*flat_data=*/false);
  // No row list and an empty row list both give an empty vector, so the caller cannot tell them
  // apart; `Search` treats both as a failure.
  if (rows == nullptr) return records;
  records.reserve(rows->size());
  for (const Json& row : *rows) {
    // A row that gives no record is skipped and the rest keep their order, so the result may be
    // shorter than the row list.
    if (auto record = parse_result_row(row)) records.push_back(std::move(*record));
  }
  return records;
}

Json build_search_payload(bool success, std::string_view query, std::string_view search_mode,
                          std::uint64_t processing_time_ms, std::vector<Json> results,
                          const std::optional<std::string>& error,
                          std::optional<std::uint16_t> status, Json request_body) {
  Json payload = Json::object();
  payload["success"] = success;
  // Must come before the next line, which moves `results` away. It counts the records returned
  // here, not the matches in the table.
  payload["total_count"] = results.size();
  payload["results"] = Json(std::move(results));
  payload["query"] = std::string(query);
  payload["search_mode"] = std::string(search_mode);
  payload["timestamp"] = util::UnixMillisNow();
  payload["processing_time_ms"] = processing_time_ms;
  payload["display_in_tool_pane"] = "tarnwick-hybrid-search";
  payload["debug_info"] = Json{{"request_payload", std::move(request_body)}};
  SetError(payload, error);
  // The success paths pass no status, so this key appears only on failures for which a status was
  // received.
  if (status) payload["api_status_code"] = *status;
  return payload;
}

Json build_adjacent_scan_request(const std::optional<std::string>& previous_id,
                                 const std::string& next_id) {
  Json body = Json::object();
  const std::string next = escape_single_quotes(next_id);
  if (previous_id) {
    body["filter"] =
        FillTemplate("id = '{}' OR id = '{}'", {escape_single_quotes(*previous_id), next});
    // The limit equals the number of identifiers named in the filter: two here, one when there is
    // no previous chunk.
    body["limit"] = 2;
  } else {
    body["filter"] = FillTemplate("id = '{}'", {next});
    body["limit"] = 1;
  }
  // The columns have to include `id`, because `extract_adjacent_chunks` tells the rows apart by
  // it.
  body["projection"] = DefaultProjection();
  return body;
}

// Rows are assigned by identifier, not by position, so the order in which the gateway lists them
// decides nothing except between duplicates.
AdjacentChunks extract_adjacent_chunks(const Json& response,
                                       const std::optional<std::string>& previous_id,
                                       const std::string& next_id) {
  AdjacentChunks found;
  const Json* rows = util::FindRowArray(response, /*flat_data=*/true);
  if (rows == nullptr) return found;
  // Later rows win over earlier ones with the same identifier, so scan all.
  for (const Json& row : *rows) {
    auto record = parse_result_row(row);
    if (!record) continue;
    auto id = record->find("id");
    if (id == record->end()) continue;
    // Precondition: `id` in a parsed record holds a string. `text` refers into `record`, so it
    // must not be used once the record has been moved below.
    const auto& text = id->get_ref<const std::string&>();
    if (previous_id && text == *previous_id) {
      found.previous = std::move(*record);
    } else if (text == next_id) {
      found.next = std::move(*record);
    }
  }
  return found;
}

Json build_adjacent_chunks_payload(bool success, std::string_view current_chunk_id,
                                   std::optional<Json> previous_chunk,
                                   std::optional<Json> next_chunk, std::uint64_t processing_time_ms,
                                   const std::optional<std::string>& error,
                                   std::optional<std::uint16_t> status, Json request_body) {
  Json payload = Json::object();
  payload["success"] = success;
  payload["current_chunk_id"] = std::string(current_chunk_id);
  // A missing neighbour leaves its key out instead of writing null, so a successful payload may
  // carry one chunk, both or neither.
  if (previous_chunk) payload["previous_chunk"] = std::move(*previous_chunk);
  if (next_chunk) payload["next_chunk"] = std::move(*next_chunk);
  payload["timestamp"] = util::UnixMillisNow();
  payload["processing_time_ms"] = processing_time_ms;
  payload["debug_info"] = Json{{"request_payload", std::move(request_body)}};
  SetError(payload, error);
  if (status) payload["api_status_code"] = *status;
  return payload;
}

namespace {

// The handlers; each returns the MCP tool result.
asio::awaitable<mcp::CallToolResult> Search(std::shared_ptr<client::TarnwickClient> table,
                                            SearchArgs arguments, mcp::CallContext context) {
  const auto start = Clock::now();
  const std::string_view mode = args::EnumName(arguments.search_mode);
  Json body = build_search_request(arguments);

  // Moves the body out, so it can run once per call; each use is followed at once by `co_return`.
  // The references it captures point into this coroutine's frame and stay valid across the await.
  auto fail = [&](std::string error, std::optional<std::uint16_t> status) {
    return to_calltool_result(build_search_payload(false, arguments.query, mode,
                                                   ElapsedMillis(start), {}, std::move(error),
                                                   status, std::move(body)));
  };

  if (util::IsBlank(arguments.query)) co_return fail("query must not be empty", std::nullopt);

  // The answer's own `success` member is not consulted: rows are the outcome.
  const AnswerRule rule{.send_failure = "Search request failed: {}",
                        .api_error = "Search API error ({}): {}",
                        .json_required = true,
                        .consult_success = false};
  auto answer = co_await PostToTable(*table, "/v2/data/search", body, rule, context.stop);
  // Moving the message leaves the status of the same error object intact.
  if (!answer) co_return fail(std::move(answer.error().message), answer.error().status);
  const std::uint16_t status = answer->status;
  const Json& parsed = answer->body;
  std::vector<Json> records = extract_search_results(parsed);
  // Zero records is a failure even with status 200. The gateway's own message is preferred:
  // {"success":false,"message":"m"} reports "m", while [] reports the fixed text.
  if (records.empty()) {
    co_return fail(extract_api_error_message(parsed).value_or("No search results found."), status);
  }
  co_return to_calltool_result(build_search_payload(true, arguments.query, mode,
                                                    ElapsedMillis(start), std::move(records),
                                                    std::nullopt, std::nullopt, std::move(body)));
}

asio::awaitable<mcp::CallToolResult> GetAdjacentChunks(
    std::shared_ptr<client::TarnwickClient> table, AdjacentChunksArgs arguments,
    mcp::CallContext context) {
  const auto start = Clock::now();
  // Made from the untrimmed arguments, so the payload shows what the agent sent: " " and "x" give
  // " /x".
  const std::string label = arguments.document_id + "/" + arguments.chunk_sequence;
  // Stays an empty object until the identifiers are known, so the argument failures below echo {}.
  // `fail` holds a reference and therefore sees the later assignment.
  Json body = Json::object();

  auto fail = [&](std::string error, std::optional<std::uint16_t> status) {
    return to_calltool_result(build_adjacent_chunks_payload(
        false, label, std::nullopt, std::nullopt, ElapsedMillis(start), std::move(error), status,
        std::move(body)));
  };

  const std::string document_id = util::Trim(arguments.document_id);
  const std::string chunk_sequence = util::Trim(arguments.chunk_sequence);
  if (document_id.empty()) co_return fail("document_id is required", std::nullopt);
  if (chunk_sequence.empty()) co_return fail("chunk_sequence is required", std::nullopt);
  // The identifiers come from the trimmed values. If none can be built, the helper's own error
  // text goes to the agent and nothing is sent.
  auto ids = build_adjacent_chunk_ids(document_id, chunk_sequence);
  if (!ids) co_return fail(std::move(ids.error()), std::nullopt);

  body = build_adjacent_scan_request(ids->previous, ids->next);
  // Unlike `Search`, this rule does not switch off the check of the answer's `success` member, so
  // success=false is refused with the `rejected` text.
  const AnswerRule rule{.send_failure = "Adjacent chunk scan request failed: {}",
                        .api_error = "Scan API error ({}): {}",
                        .json_required = true,
                        .rejected = "Scan API returned success=false"};
  auto answer = co_await PostToTable(*table, "/v2/data/scan", body, rule, context.stop);
  if (!answer) co_return fail(std::move(answer.error().message), answer.error().status);

  // Finding no neighbour is still a success, in contrast to a search without rows.
  AdjacentChunks chunks = extract_adjacent_chunks(answer->body, ids->previous, ids->next);
  co_return to_calltool_result(build_adjacent_chunks_payload(
      true, label, std::move(chunks.previous), std::move(chunks.next), ElapsedMillis(start),
      std::nullopt, std::nullopt, std::move(body)));
}

}  // namespace

void RegisterSearchTools(mcp::ToolRegistry& registry,
                         std::shared_ptr<client::TarnwickClient> table) {
  // The lambdas only forward: the coroutines take the client and the record
  // as parameters, which live in their own frames.
  args::AddTool<SearchArgs>(registry, "search", std::string(kSearchDescription),
                            [table](SearchArgs arguments, mcp::CallContext context) {
                              return Search(table, std::move(arguments), std::move(context));
                            });
  // The client pointer may be moved only here, in the last registration. The first lambda copies
  // it; moving it there would leave this one with a null pointer.
  args::AddTool<AdjacentChunksArgs>(
      registry, "get_adjacent_chunks", std::string(kAdjacentDescription),
      [table = std::move(table)](AdjacentChunksArgs arguments, mcp::CallContext context) {
        return GetAdjacentChunks(table, std::move(arguments), std::move(context));
      });
}

}  // namespace tarnwick::tools
