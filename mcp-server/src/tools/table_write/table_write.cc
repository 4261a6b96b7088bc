/*
 * Turns update, delete and insert tool calls into POST requests to the gateway. A handler notes
 * the start time, has a Build function check the arguments and produce either a body or an error
 * message, and passes that to RunWrite together with the constant WriteTool record for its tool.
 * RunWrite either reports the message without sending anything or sends the body and adds the
 * affected-row count to the result. What differs between the tools sits in the records and Build
 * functions, so the request path is shared.
 */
#include "tools/table_write/table_write.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "args/register_tool.h"
#include "tools/shared/envelope.h"
#include "tools/shared/table_payloads.h"
#include "util/text.h"

namespace tarnwick::tools {

namespace {

constexpr std::string_view kUpdateDescription =
    "테이블 데이터를 업데이트합니다.\n- 호출 API: `POST /v2/data/update`";
constexpr std::string_view kDeleteDescription =
    "테이블 데이터를 삭제합니다.\n- 호출 API: `POST /v2/data/delete`";
constexpr std::string_view kInsertDescription =
    "내부적으로 임베딩을 생성한 뒤 테이블에 데이터를 삽입합니다.\n- 호출 API: `POST "
    "/v2/data/embedding`";

// Embedding a batch can take the gateway far longer than an ordinary request.
constexpr std::chrono::seconds kInsertTimeout{600};

// What RunWrite needs to know about one tool. RunWrite is a coroutine that holds this record by
// reference across its suspension, so a record must outlive the call; the namespace-scope
// constants below do, a temporary might not. The views point at string literals for the same
// reason.
struct WriteTool {
  std::string_view name;
  std::string_view path;
  // Takes one value, the failure message, whereas api_error takes the status and then the answer's
  // text.
  std::string_view send_failure;
  std::string_view api_error;
  // Result key under which the row count is reported, for example "deleted_count".
  std::string_view count_key;
  // A plain function pointer, so the lambdas assigned to it cannot capture anything. An empty
  // optional means the answer had no usable count.
  std::optional<std::int64_t> (*count)(const Json& parsed);
};

const WriteTool kDelete{"delete_data",
                        "/v2/data/delete",
                        "Delete request failed: {}",
                        "Delete API error ({}): {}",
                        "deleted_count",
                        [](const Json& parsed) {
                          // The tool's own names come before the generic "count", and for each
                          // name the nested form is tried before the top-level one.
                          // {"data":{"deleted_rows":3},"count":9} gives 3.
                          return extract_count(
                              parsed, {"data.deleted_count", "deleted_count", "data.deleted_rows",
                                       "deleted_rows", "data.count", "count"});
                        }};
const WriteTool kInsert{
    "insert_data",
    "/v2/data/embedding",
    "Insert data request failed: {}",
    "Insert data API error ({}): {}",
    "inserted_count",
    [](const Json& parsed) {
      return extract_count(parsed, {"data.inserted_count", "inserted_count", "data.inserted_rows",
                                    "inserted_rows", "data.count", "count"});
    }};
const WriteTool kUpdate{"update_data",
                        "/v2/data/update",
                        "Update request failed: {}",
                        "Update API error ({}): {}",
                        "updated_count",
                        [](const Json& parsed) {
                          return extract_count(
                              parsed, {"data.updated_count", "updated_count", "data.updated_rows",
                                       "updated_rows", "data.count", "count"});
                        }};

// Argument checks, then one request classified by the
// family's outcome rule. Checks that fail echo an empty request payload.
asio::awaitable<mcp::CallToolResult> RunWrite(const WriteTool& tool,
                                              std::shared_ptr<client::TarnwickClient> table,
                                              tl::expected<Json, std::string> body,
                                              std::chrono::milliseconds timeout,
                                              std::stop_token stop, Clock::time_point start) {
  // A failed check ends here, before any request exists, so nothing is written. There is no HTTP
  // status to report, hence the nullopt.
  if (!body) {
    co_return to_calltool_result(build_error_payload(tool.name, ElapsedMillis(start),
                                                     Json::object(), body.error(), std::nullopt));
  }
  client::HttpRequest request;
  request.method = "POST";
  request.path = std::string(tool.path);
  // Serialized from the same body that is echoed below, so the echo matches what was sent.
  request.json_body = util::DumpCompact(*body);
  request.timeout = timeout;
  const TableCall call{tool.name, start, tool.send_failure, tool.api_error};
  Json payload = co_await RunTableRequest(
      call, *table, std::move(request), *body,
      [&tool](const Json& parsed) {
        Json extra = Json::object();
        const auto count = tool.count(parsed);
        // Null tells the caller that the gateway gave no usable count; it does not mean that zero
        // rows were touched.
        extra[std::string(tool.count_key)] = count ? Json(*count) : Json(nullptr);
        extra["raw_result"] = parsed;
        return extra;
      },
      stop);
  co_return to_calltool_result(std::move(payload));
}

}  // namespace

// Both fields are optional here because the rule that ties them together is enforced in
// BuildDeleteRequest.
void DeleteDataArgs::Describe(args::Fields<DeleteDataArgs>& f) {
  f.Optional("delete_condition", &DeleteDataArgs::delete_condition,
             "SQL WHERE clause to delete rows (e.g. \"id = '1000'\")")
      .Optional("allow_all", &DeleteDataArgs::allow_all,
                "If true and delete_condition is empty, delete ALL rows.");
}

void EmbeddingConfigArgs::Describe(args::Fields<EmbeddingConfigArgs>& f) {
  f.Required("embedding_type", &EmbeddingConfigArgs::embedding_type, "")
      .Required("embedding_target", &EmbeddingConfigArgs::embedding_target, "");
}

// These entries describe the fields; empty lists and a blank source column are turned down later,
// by BuildInsertRequest.
void InsertDataArgs::Describe(args::Fields<InsertDataArgs>& f) {
  f.Required("data", &InsertDataArgs::data, "Rows to insert (JSON objects)")
      .Required("embedding_source", &InsertDataArgs::embedding_source,
                "Column name to read text for embedding (e.g. \"text\")")
      .Required("embedding_config", &InsertDataArgs::embedding_config,
                "Embedding config list (v2 required)");
}

// The condition is optional at this level, but BuildUpdateRequest accepts its absence only
// together with allow_all.
void UpdateDataArgs::Describe(args::Fields<UpdateDataArgs>& f) {
  f.Optional("update_condition", &UpdateDataArgs::update_condition,
             "SQL WHERE clause to update rows (e.g. \"id = '1000'\")")
      .Required("update_values", &UpdateDataArgs::update_values,
                "SQL SET clause values (e.g. \"text = 'changed_text'\")")
      .Optional("allow_all", &UpdateDataArgs::allow_all,
                "If true and update_condition is empty, update ALL rows.");
}

// A whitespace-only condition trims to nothing and is treated like a missing one, so "  " cannot
// slip past the allow_all check. "  id = 1 " is sent as "id = 1".
tl::expected<Json, std::string> BuildDeleteRequest(const DeleteDataArgs& arguments) {
  const std::string condition = util::Trim(arguments.delete_condition.value_or(""));
  Json body = Json::object();
  // A given condition takes precedence: allow_all is then ignored, so setting both still deletes
  // only the matching rows.
  if (!condition.empty()) {
    body["delete_condition"] = condition;
  } else if (!arguments.allow_all) {
    return tl::unexpected(
        std::string("delete_condition is empty. To delete ALL rows, set allow_all=true."));
  }
  // With allow_all and no condition the body is an empty object, which is how a delete of every
  // row is expressed. The flag itself is not sent.
  return body;
}

// Checks run in field order and the first failure is the one reported. The contents of the rows
// are not examined, only that there is at least one.
tl::expected<Json, std::string> BuildInsertRequest(const InsertDataArgs& arguments) {
  if (arguments.data.empty()) return tl::unexpected(std::string("data must not be empty"));
  // Blankness is only tested; the column name goes into the body untrimmed.
  if (util::IsBlank(arguments.embedding_source))
    return tl::unexpected(std::string("embedding_source must not be empty"));
  if (arguments.embedding_config.empty())
    return tl::unexpected(std::string("embedding_config must not be empty"));
  Json body = Json::object();
  body["data"] = arguments.data;
  body["embedding_source"] = arguments.embedding_source;
  // The typed records have to be turned back into JSON, unlike the rows, which are already JSON
  // values.
  body["embedding_config"] = args::Encode(arguments.embedding_config);
  return body;
}

// The values are checked before the condition, so a call lacking both is told about update_values
// first.
tl::expected<Json, std::string> BuildUpdateRequest(const UpdateDataArgs& arguments) {
  if (util::IsBlank(arguments.update_values))
    return tl::unexpected(std::string("update_values must not be empty"));
  const std::string condition = util::Trim(arguments.update_condition.value_or(""));
  // Guards against touching every row by accident: a condition of "  " with allow_all false is
  // refused, while the same call with allow_all true passes.
  if (condition.empty() && !arguments.allow_all) {
    return tl::unexpected(
        std::string("update_condition is empty. To update ALL rows, set allow_all=true."));
  }
  Json body = Json::object();
  body["update_values"] = arguments.update_values;
  // For an update of all rows the key is left out rather than sent empty, so the body holds
  // update_values alone.
  if (!condition.empty()) body["update_condition"] = condition;
  return body;
}

namespace {

// The handlers; each returns the MCP tool result.
asio::awaitable<mcp::CallToolResult> DeleteData(std::shared_ptr<client::TarnwickClient> table,
                                                DeleteDataArgs arguments,
                                                mcp::CallContext context) {
  // Taken before the arguments are checked, so the elapsed time of a refused call also covers the
  // check. The body is built while RunWrite's arguments are evaluated, and RunWrite owns the
  // result from then on.
  const auto start = Clock::now();
  co_return co_await RunWrite(kDelete, std::move(table), BuildDeleteRequest(arguments),
                              client::kDefaultTimeout, context.stop, start);
}

asio::awaitable<mcp::CallToolResult> InsertData(std::shared_ptr<client::TarnwickClient> table,
                                                InsertDataArgs arguments,
                                                mcp::CallContext context) {
  const auto start = Clock::now();
  // The only write that does not use the default timeout; the 600 seconds convert implicitly to
  // the 600000 milliseconds RunWrite takes.
  co_return co_await RunWrite(kInsert, std::move(table), BuildInsertRequest(arguments),
                              kInsertTimeout, context.stop, start);
}

asio::awaitable<mcp::CallToolResult> UpdateData(std::shared_ptr<client::TarnwickClient> table,
                                                UpdateDataArgs arguments,
                                                mcp::CallContext context) {
  const auto start = Clock::now();
  co_return co_await RunWrite(kUpdate, std::move(table), BuildUpdateRequest(arguments),
                              client::kDefaultTimeout, context.stop, start);
}

}  // namespace

// Each lambda holds its own reference to the client and passes a copy to the handler, so a running
// call does not depend on the registry staying alive.
void RegisterTableWriteTools(mcp::ToolRegistry& registry,
                             std::shared_ptr<client::TarnwickClient> table) {
  args::AddTool<UpdateDataArgs>(registry, "update_data", std::string(kUpdateDescription),
                                [table](UpdateDataArgs arguments, mcp::CallContext context) {
                                  return UpdateData(table, std::move(arguments),
                                                    std::move(context));
                                });
  args::AddTool<DeleteDataArgs>(registry, "delete_data", std::string(kDeleteDescription),
                                [table](DeleteDataArgs arguments, mcp::CallContext context) {
                                  return DeleteData(table, std::move(arguments),
                                                    std::move(context));
                                });
  // Must stay the last registration, since it moves `table`; a capture made after it would hold
  // null.
  args::AddTool<InsertDataArgs>(
      registry, "insert_data", std::string(kInsertDescription),
      [table = std::move(table)](InsertDataArgs arguments, mcp::CallContext context) {
        return InsertData(table, std::move(arguments), std::move(context));
      });
}

}  // namespace tarnwick::tools
