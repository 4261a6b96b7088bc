/*
 * Answers three read-only tool calls by sending one gateway request each and reshaping the JSON
 * that comes back. Each handler fills a TableCall with its tool name, start time and error
 * templates, then hands RunTableRequest the request, an echo of its arguments and a callback that
 * picks the useful fields out of the parsed answer. The resulting payload is wrapped by
 * to_calltool_result. Registration binds each handler to the shared client, the only thing the
 * handlers have in common.
 */
#include "tools/table_read/table_read.h"

#include "args/args.h"
#include "args/register_tool.h"
#include "tools/shared/envelope.h"
#include "tools/shared/table_payloads.h"
#include "util/json_readers.h"
#include "util/text.h"

namespace tarnwick::tools {

namespace {

// A blank filter is left out rather than sent as an empty condition, while any other filter goes
// out untrimmed. With default arguments the body is {"limit":20,"projection":"id, text,
// metadata"}.
Json BuildScanBody(const ScanDataArgs& args) {
  Json body = Json::object();
  if (args.filter && !util::IsBlank(*args.filter)) body["filter"] = *args.filter;
  body["limit"] = args.limit;
  body["projection"] = args.projection;
  return body;
}

asio::awaitable<mcp::CallToolResult> GetSchema(std::shared_ptr<client::TarnwickClient> table,
                                               EmptyArgs, mcp::CallContext ctx) {
  const TableCall call{"get_schema", Clock::now(), "Schema request failed: {}",
                       "Schema API error ({}): {}"};
  const Json request_payload = Json::object();
  client::HttpRequest request{.method = "GET", .path = "/v2/data/schema"};
  Json payload = co_await RunTableRequest(
      call, *table, std::move(request), request_payload,
      [](const Json& parsed) {
        // An answer without a "data" member is itself taken as the schema, so the key is present
        // either way.
        const Json* data = util::Member(parsed, "data");
        return Json{{"schema", data ? *data : parsed}};
      },
      ctx.stop);
  co_return to_calltool_result(std::move(payload));
}

asio::awaitable<mcp::CallToolResult> GetIndexedCount(std::shared_ptr<client::TarnwickClient> table,
                                                     EmptyArgs, mcp::CallContext ctx) {
  const TableCall call{"get_indexed_count", Clock::now(), "Indexed count request failed: {}",
                       "Indexed count API error ({}): {}"};
  const Json request_payload = Json::object();
  client::HttpRequest request{.method = "GET", .path = "/v2/data/indexed-row-count"};
  Json payload = co_await RunTableRequest(
      call, *table, std::move(request), request_payload,
      [](const Json& parsed) {
        // Paths are tried in order, so the specific names outrank the generic "count".
        auto count =
            extract_count(parsed, {"data.indexed_row_count", "data.indexed_count",
                                   "indexed_row_count", "indexed_count", "data.count", "count"});
        Json extra = Json::object();
        // Null means the answer held no usable count, which keeps it distinct from a real 0.
        extra["indexed_count"] = count ? Json(*count) : Json(nullptr);
        extra["raw_result"] = parsed;
        return extra;
      },
      ctx.stop);
  co_return to_calltool_result(std::move(payload));
}

asio::awaitable<mcp::CallToolResult> ScanData(std::shared_ptr<client::TarnwickClient> table,
                                              ScanDataArgs args, mcp::CallContext ctx) {
  const TableCall call{"scan_data", Clock::now(), "Scan request failed: {}",
                       "Scan API error ({}): {}"};
  Json body = BuildScanBody(args);
  // The echo shows the flag beside the body, but on the wire it travels in the query string as
  // "true" or "false".
  const Json request_payload = {{"body", body}, {"include_metrics", args.include_metrics}};
  client::HttpRequest request{
      .method = "POST",
      .path = "/v2/data/scan",
      .query = {{"include_metrics", args.include_metrics ? "true" : "false"}},
      .json_body = util::DumpCompact(body)};
  Json payload = co_await RunTableRequest(
      call, *table, std::move(request), request_payload,
      [](Json& parsed) {
        // Moved, not copied: the rows are most of a large answer.
        Json rows = TakeScanRows(parsed);
        auto total =
            extract_count(parsed, {"data.total_count", "total_count", "data.count", "count"});
        Json extra = Json::object();
        // The size must be read before the rows are moved out on the next line. This fallback
        // counts only the rows in this answer.
        extra["total_count"] = total ? *total : static_cast<std::int64_t>(rows.size());
        extra["rows"] = std::move(rows);
        const Json* data = util::Member(parsed, "data");
        // Metrics nested under "data" win over top-level ones; with neither, the key is absent.
        if (const Json* metrics = data ? util::Member(*data, "metrics") : nullptr) {
          extra["metrics"] = *metrics;
        } else if (const Json* top = util::Member(parsed, "metrics")) {
          extra["metrics"] = *top;
        }
        return extra;
      },
      ctx.stop);
  co_return to_calltool_result(std::move(payload));
}

}  // namespace

void RegisterTableReadTools(mcp::ToolRegistry& registry,
                            std::shared_ptr<client::TarnwickClient> table) {
  // The lambda is not a coroutine itself: it passes a copy of the pointer to the handler, whose
  // frame then keeps the client alive across suspension.
  args::AddTool<EmptyArgs>(
      registry, "get_schema", "테이블 스키마를 조회합니다.\n- 호출 API: `GET /v2/data/schema`",
      [table](EmptyArgs a, mcp::CallContext c) { return GetSchema(table, a, std::move(c)); });
  args::AddTool<EmptyArgs>(
      registry, "get_indexed_count",
      "인덱싱된 행 수를 조회합니다.\n- 호출 API: `GET /v2/data/indexed-row-count`",
      [table](EmptyArgs a, mcp::CallContext c) { return GetIndexedCount(table, a, std::move(c)); });
  // This last registration moves `table`, so a tool added after it would capture a null pointer.
  args::AddTool<ScanDataArgs>(registry, "scan_data",
                              "테이블을 scan(SELECT) 합니다.\n- 호출 API: `POST /v2/data/scan`",
                              [table = std::move(table)](ScanDataArgs a, mcp::CallContext c) {
                                return ScanData(table, std::move(a), std::move(c));
                              });
}

}  // namespace tarnwick::tools
