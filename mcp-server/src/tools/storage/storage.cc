/*
 * Implements the storage tools as coroutines over one shared gateway client and registers them by
 * name. A handler notes its start time, checks its arguments where it has some to check, sends one
 * HTTP request and turns the outcome into a payload. Failures become payloads with an error text
 * through the handler's local `fail`. Replies are classified by JudgeGatewayAnswer, except in the
 * download, which streams the body to a file and sorts the failures itself. Work on local files
 * runs on the blocking pool.
 */
#include "tools/storage/storage.h"

#include <unistd.h>

#include <memory>
#include <utility>

#include "args/register_tool.h"
#include "tools/shared/envelope.h"
#include "tools/shared/gateway_answer.h"
#include "tools/storage/storage_objects.h"
#include "tools/storage/storage_paths.h"
#include "tools/storage/storage_payloads.h"
#include "tools/storage/storage_transfer.h"
#include "util/blocking.h"
#include "util/text.h"

namespace tarnwick::tools {

namespace {

using ClientPtr = std::shared_ptr<client::TarnwickClient>;
using Message = std::optional<std::string>;

// The two paths differ by one letter: the plural serves listing and the bulk delete, the singular
// serves the single delete, download and upload.
constexpr std::string_view kObjectsPath = "/v1/storage/objects";
constexpr std::string_view kObjectPath = "/v1/storage/object";
constexpr std::string_view kObjectNotFound = "객체를 찾을 수 없습니다: ";
// An error answer to a download is read whole for its message; anything
// longer than this is not a message worth holding.
constexpr std::size_t kMaxErrorBody = std::size_t{1} << 20;

std::string Prefixed(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out.append(text);
  return out;
}

// The common start of list, search and info requests; without query parameters it asks for the
// whole listing.
client::HttpRequest ListRequest() {
  client::HttpRequest request;
  request.method = "GET";
  request.path = std::string(kObjectsPath);
  return request;
}

// ---- list_objects, search_objects, get_object_info -------------------------

asio::awaitable<mcp::CallToolResult> ListObjects(ClientPtr storage, ListObjectsArgs,
                                                 mcp::CallContext ctx) {
  // Taken before anything else so that the reported time includes the wait for the gateway.
  const auto start = Clock::now();
  client::HttpRequest request = ListRequest();
  auto result = co_await storage->Send(std::move(request), ctx.stop);
  auto judged =
      JudgeGatewayAnswer(std::move(result), {"List request failed: {}", "List API error ({}): {}"});
  // The two-member rule keeps the defaults, so a 2xx body with `success: false` also ends here,
  // while one that is not JSON goes on to the normalizer as {"raw": text}.
  if (!judged)
    co_return to_calltool_result(build_storage_list_payload(start, {}, judged.error().message));
  co_return to_calltool_result(
      build_storage_list_payload(start, normalize_storage_objects(judged->body), std::nullopt));
}

asio::awaitable<mcp::CallToolResult> SearchObjects(ClientPtr storage, SearchObjectsArgs args,
                                                   mcp::CallContext ctx) {
  const auto start = Clock::now();
  std::string pattern = util::Trim(args.pattern);
  // The captured references stay valid across the co_await because `start` and `pattern` live in
  // the coroutine's frame.
  auto fail = [&](std::string message) {
    return to_calltool_result(BuildStorageSearchPayload(start, pattern, {}, std::move(message)));
  };
  // Checked after trimming, so a pattern of blanks is refused without a request.
  if (pattern.empty()) co_return fail("pattern must not be empty");

  const auto filters = derive_query_filters_from_pattern(pattern);
  // The path here is derived from the caller's pattern and passes the same check as a path given
  // directly; a refusal ends the call before anything is sent.
  if (filters.path) {
    if (auto valid = validate_path(*filters.path); !valid) {
      co_return fail(Prefixed("Invalid derived path filter: ", valid.error()));
    }
  }
  client::HttpRequest request = ListRequest();
  // Just the filters that the pattern yielded are sent. When it yields none, the request carries
  // `include_metadata` alone.
  if (filters.path) request.query.emplace_back("path", *filters.path);
  if (filters.extension) request.query.emplace_back("extension", *filters.extension);
  if (filters.file_name) request.query.emplace_back("file_name", *filters.file_name);
  request.query.emplace_back("include_metadata", "false");

  auto result = co_await storage->Send(std::move(request), ctx.stop);
  auto judged = JudgeGatewayAnswer(std::move(result),
                                   {"Search request failed: {}", "Search API error ({}): {}"});
  if (!judged) co_return fail(std::move(judged.error().message));
  // The gateway does the filtering: its objects are normalized and reported without a second match
  // against the pattern here.
  co_return to_calltool_result(BuildStorageSearchPayload(
      start, pattern, normalize_storage_objects(judged->body), std::nullopt));
}

asio::awaitable<mcp::CallToolResult> GetObjectInfo(ClientPtr storage, GetObjectInfoArgs args,
                                                   mcp::CallContext ctx) {
  const auto start = Clock::now();
  std::string key = util::Trim(args.object_key);
  auto fail = [&](std::string message) {
    return to_calltool_result(
        BuildObjectInfoPayload(start, key, Json::object(), std::move(message)));
  };
  if (key.empty()) co_return fail("object_key must not be empty");

  // The whole listing is fetched and searched here, so the cost grows with the number of stored
  // objects, not with the one asked for.
  client::HttpRequest request = ListRequest();
  auto result = co_await storage->Send(std::move(request), ctx.stop);
  auto judged =
      JudgeGatewayAnswer(std::move(result), {"List request failed: {}", "List API error ({}): {}"});
  if (!judged) co_return fail(std::move(judged.error().message));
  // The loop keeps the returned temporary alive, and the non-const reference lets the matching
  // object be moved out instead of copied.
  for (auto& object : normalize_storage_objects(judged->body)) {
    // The first match in listing order wins, whether by key or by name. On a missing member
    // operator[] inserts null, which does not equal a string, so that comparison is false.
    if (object["key"] == key || object["name"] == key) {
      co_return to_calltool_result(
          BuildObjectInfoPayload(start, key, std::move(object), std::nullopt));
    }
  }
  co_return fail(Prefixed(kObjectNotFound, key));
}

// ---- delete_object, delete_objects ----------------------------------------

asio::awaitable<mcp::CallToolResult> DeleteObject(ClientPtr storage, DeleteObjectArgs args,
                                                  mcp::CallContext ctx) {
  const auto start = Clock::now();
  // The key is used exactly as received: validated, sent and reported untrimmed.
  const std::string& key = args.object_key;
  // `key` refers into `args`, a by-value parameter kept in the coroutine frame, so it is still
  // valid when this runs after the request.
  auto fail = [&](std::string message) {
    return to_calltool_result(BuildDeleteObjectPayload(start, key, std::move(message)));
  };
  if (auto valid = validate_path(key); !valid)
    co_return fail(Prefixed("Invalid object_key: ", valid.error()));

  client::HttpRequest request;
  request.method = "DELETE";
  request.path = std::string(kObjectPath);
  // The key travels as a query parameter, not as part of the path, so slashes in it do not change
  // the route.
  request.query.emplace_back("object_key", key);
  auto result = co_await storage->Send(std::move(request), ctx.stop);
  auto judged = JudgeGatewayAnswer(std::move(result),
                                   {"Delete request failed: {}", "Delete API error ({}): {}"});
  if (!judged) {
    // A missing object is reported in the tool's own words, whatever the body says.
    if (judged.error().kind == GatewayFailure::Kind::kErrorStatus && judged.error().status == 404)
      co_return fail(Prefixed(kObjectNotFound, key));
    // Other failures keep the judged message, including a 2xx answer whose `success` is false.
    co_return fail(std::move(judged.error().message));
  }
  co_return to_calltool_result(BuildDeleteObjectPayload(start, key, std::nullopt));
}

asio::awaitable<mcp::CallToolResult> DeleteObjects(ClientPtr storage, DeleteObjectsArgs args,
                                                   mcp::CallContext ctx) {
  const auto start = Clock::now();
  // Failures report two empty key lists. `raw` stays empty for argument errors and carries the
  // gateway's parsed body when the judged failure has one.
  auto fail = [&](std::string message, std::optional<Json> raw = std::nullopt) {
    return to_calltool_result(BuildDeleteObjectsPayload(
        start, args.object_keys, args.path, {{}, {}, std::move(raw)}, std::move(message)));
  };
  // One invalid key refuses the whole call before a request is sent, so a bad entry cannot lead to
  // a partial deletion.
  for (const auto& key : args.object_keys) {
    if (auto valid = validate_path(key); !valid) {
      co_return fail(Prefixed("Invalid object_key in object_keys: ", valid.error()));
    }
  }
  // Either list is enough on its own. With both empty the request would name nothing to delete, so
  // it is refused here.
  if (args.object_keys.empty() && args.path.empty())
    co_return fail("Provide at least one of object_keys or path");
  for (const auto& prefix : args.path) {
    if (auto valid = validate_path(prefix); !valid)
      co_return fail(Prefixed("Invalid path in path: ", valid.error()));
  }

  client::HttpRequest request;
  request.method = "DELETE";
  request.path = std::string(kObjectsPath);
  // Both members are written even when one list is empty, in which case it is sent as an empty
  // array.
  request.json_body =
      util::DumpCompact(Json{{"object_keys", args.object_keys}, {"path", args.path}});
  auto result = co_await storage->Send(std::move(request), ctx.stop);
  auto judged = JudgeGatewayAnswer(std::move(result), {"Delete objects request failed: {}",
                                                       "Delete objects API error ({}): {}"});
  // The body is present for an error status or a rejection and absent when the request could not
  // be sent or the answer not read.
  if (!judged) co_return fail(std::move(judged.error().message), std::move(judged.error().body));

  // The keys must be read before the next statement moves the body into the outcome.
  auto keys = ReadDeleteObjectsKeys(judged->body, args.object_keys);
  DeleteObjectsOutcome outcome{std::move(keys.first), std::move(keys.second),
                               std::move(judged->body)};
  co_return to_calltool_result(BuildDeleteObjectsPayload(start, args.object_keys, args.path,
                                                         std::move(outcome), std::nullopt));
}

// ---- download_object, upload_object ----------------------------------------

asio::awaitable<mcp::CallToolResult> DownloadObject(ClientPtr storage, DownloadObjectArgs args,
                                                    mcp::CallContext ctx) {
  const auto start = Clock::now();
  const std::string key = util::Trim(args.object_key);
  // A missing or blank filename falls back to a name taken from the key, which is why the key is
  // trimmed first.
  const std::string filename = args.filename && !util::IsBlank(*args.filename)
                                   ? util::Trim(*args.filename)
                                   : AfterLastSlash(key);
  // Failures report an empty filename and zero bytes, even if part of the object had already
  // arrived.
  auto fail = [&](std::string message) {
    return to_calltool_result(BuildDownloadPayload(start, key, "", 0, std::move(message)));
  };
  if (auto valid = validate_path(key); !valid)
    co_return fail(Prefixed("Invalid object_key: ", valid.error()));
  // This covers a name derived from the key as well as one that the caller gave.
  if (auto valid = validate_path(filename); !valid)
    co_return fail(Prefixed("Invalid filename: ", valid.error()));

  // Captures the name by value, since the lambda runs on the pool. It resolves the target first
  // and creates the file only if that succeeds.
  auto prepare = [filename]() -> tl::expected<std::shared_ptr<DownloadFile>, std::string> {
    auto target = ResolveOutputTarget(filename);
    if (!target) return tl::make_unexpected(std::move(target.error()));
    return DownloadFile::Create(*target, filename);
  };
  // The file is prepared before the request, so a target that cannot be created costs no transfer.
  auto prepared = co_await util::OnBlockingPool(prepare);
  if (!prepared) co_return fail(std::move(prepared.error()));
  // Shared ownership lets the sink, the abandon step and the commit step hold the same file,
  // whichever of them runs last.
  std::shared_ptr<DownloadFile> file = std::move(*prepared);
  // Both branches for a failed transfer await this on the pool before they report their error.
  auto abandon = [file] {
    file->Abandon();
    return true;
  };

  client::HttpRequest request;
  request.method = "GET";
  request.path = std::string(kObjectPath);
  request.query.emplace_back("object_key", key);
  request.max_buffered_body = kMaxErrorBody;
  // Chunks go to the temporary file as they arrive, so memory stays flat
  // whatever the object's size; the writes run on the blocking pool, since a
  // slow disk must not hold up the other requests sharing the transfer
  // thread. A failed write aborts the transfer.
  request.success_sink = [file](std::string_view chunk) { return file->Write(chunk); };
  request.sink_may_block = true;
  auto result = co_await storage->Send(std::move(request), ctx.stop);

  if (!result) {
    co_await util::OnBlockingPool(abandon);
    const auto& failure = result.error();
    // Asked first, because a failed write aborts the transfer and the client's failure is then a
    // mere consequence; the disk error is the real cause.
    if (const int error = file->write_error(); error != 0) {
      co_return fail(Prefixed("Failed to write downloaded file: ", OsErrorText(error)));
    }
    // From here the status tells the stages apart: none means that the request got no answer, a
    // 2xx means that the object's bytes broke off, and another value means an error answer.
    if (!failure.status) co_return fail(Prefixed("Download request failed: ", failure.message));
    if (client::IsSuccessStatus(*failure.status))
      co_return fail(Prefixed("Failed to read response bytes: ", failure.message));
    // The error answer itself could not be read whole.
    if (*failure.status == 404) co_return fail(Prefixed(kObjectNotFound, key));
    // The body is not available, so a fixed text takes its place: a 503 gives "Download API error
    // (503): Failed to read error body".
    co_return fail(FillTemplate("Download API error ({}): {}",
                                {std::to_string(*failure.status), "Failed to read error body"}));
  }
  if (!client::IsSuccessStatus(result->status)) {
    co_await util::OnBlockingPool(abandon);
    if (result->status == 404) co_return fail(Prefixed(kObjectNotFound, key));
    // The whole decoded body is quoted without looking for a message inside it: a 500 with
    // {"error":"x"} gives `Download API error (500): {"error":"x"}`.
    co_return fail(FillTemplate("Download API error ({}): {}",
                                {std::to_string(result->status),
                                 util::DecodeBodyText(result->body, result->content_type)}));
  }
  // Reached only after a complete transfer with a 2xx status. The body is the object's own data,
  // so no `success` member is looked for in it.
  auto commit = [file] { return file->Commit(); };
  auto committed = co_await util::OnBlockingPool(commit);
  if (!committed) co_return fail(Prefixed("Failed to write downloaded file: ", committed.error()));
  co_return to_calltool_result(
      BuildDownloadPayload(start, key, filename, file->bytes_written(), std::nullopt));
}

asio::awaitable<mcp::CallToolResult> UploadObject(ClientPtr storage, UploadArgs args,
                                                  mcp::CallContext ctx) {
  const auto start = Clock::now();
  const std::string filename = util::Trim(args.filename);
  // A blank object_key counts as missing: filename "a.txt" with object_key "  " is stored under
  // "a.txt".
  const std::string key =
      args.object_key && !util::IsBlank(*args.object_key) ? util::Trim(*args.object_key) : filename;
  auto fail = [&](std::string message) {
    return to_calltool_result(BuildUploadPayload(start, key, "", 0, std::move(message)));
  };
  // Tested before validate_path so that an empty name gets its own message. The key falls back to
  // this name, so it is not empty past this point either.
  if (filename.empty()) co_return fail("filename must not be empty");
  if (auto valid = validate_path(filename); !valid)
    co_return fail(Prefixed("Invalid filename: ", valid.error()));
  if (auto valid = validate_path(key); !valid)
    co_return fail(Prefixed("Invalid object_key: ", valid.error()));

  // Resolving and opening both touch the file system, so they run together on the pool, with the
  // name captured by value.
  auto open = [filename]() -> tl::expected<UploadSource, std::string> {
    auto source = ResolveInputSource(filename);
    if (!source) return tl::make_unexpected(std::move(source.error()));
    return OpenUploadSource(*source, filename);
  };
  auto opened = co_await util::OnBlockingPool(open);
  // Returning here means that a file which cannot be opened causes no request.
  if (!opened) co_return fail(std::move(opened.error()));
  const std::uint64_t size = opened->size;

  client::HttpRequest request;
  request.method = "POST";
  request.path = std::string(kObjectPath);
  client::Multipart form;
  // The destination key is sent as the form field "path", unlike download and delete, which put it
  // in the query as "object_key".
  form.text_fields.emplace_back("path", key);
  // The client owns the descriptor from here on and closes it when done.
  form.file = client::FilePart{"file", opened->fd.release(), size, std::move(opened->file_name),
                               std::move(opened->content_type)};
  request.multipart = std::move(form);
  auto result = co_await storage->Send(std::move(request), ctx.stop);
  // A request that got no status is reported here because its text goes through ClientError first.
  // The judge below therefore does not meet a send failure; one with a status still reaches it as
  // a broken body.
  if (!result && !result.error().status) {
    co_return fail(Prefixed("Upload request failed: ",
                            client::ClientError::Http(result.error().message).Display()));
  }
  auto judged = JudgeGatewayAnswer(std::move(result),
                                   {"Upload request failed: {}", "Upload API error ({}): {}"});
  // A 2xx status alone does not prove the upload: a body with `success: false` also ends here.
  if (!judged) co_return fail(std::move(judged.error().message));
  co_return to_calltool_result(BuildUploadPayload(
      start, key, "업로드 성공: " + filename + " -> " + key, size, std::nullopt));
}

}  // namespace

// Binds each tool name to its argument type and handler. The lambdas hold their own shared_ptr, so
// the client lives at least as long as the registered handlers.
void RegisterStorageTools(mcp::ToolRegistry& registry,
                          std::shared_ptr<client::TarnwickClient> storage) {
  args::AddTool<UploadArgs>(registry, "upload_object", "S3 호환 스토리지에 파일을 업로드합니다.",
                            [storage](UploadArgs a, mcp::CallContext c) {
                              // The lambda is not a coroutine itself. It passes client, arguments
                              // and context by value into one, so the running call does not depend
                              // on the lambda's captures.
                              return UploadObject(storage, std::move(a), std::move(c));
                            });
  args::AddTool<DeleteObjectArgs>(registry, "delete_object",
                                  "스토리지에서 단일 객체를 삭제합니다.\n- 호출 API: `DELETE "
                                  "/v1/storage/object?object_key=...`",
                                  [storage](DeleteObjectArgs a, mcp::CallContext c) {
                                    return DeleteObject(storage, std::move(a), std::move(c));
                                  });
  args::AddTool<ListObjectsArgs>(
      registry, "list_objects",
      "스토리지의 객체 목록을 조회합니다.\n- 호출 API: `GET /v1/storage/objects`",
      [storage](ListObjectsArgs a, mcp::CallContext c) {
        return ListObjects(storage, a, std::move(c));
      });
  args::AddTool<SearchObjectsArgs>(
      registry, "search_objects",
      "파일명 패턴으로 객체를 검색합니다.\n- 호출 API: `GET /v1/storage/objects`\n- 검색 방식: "
      "`pattern`을 "
      "`path`/`extension`/`file_name` 쿼리 파라미터로 변환해 서버 측 필터링 사용",
      [storage](SearchObjectsArgs a, mcp::CallContext c) {
        return SearchObjects(storage, std::move(a), std::move(c));
      });
  args::AddTool<GetObjectInfoArgs>(registry, "get_object_info",
                                   "객체 메타데이터를 조회합니다.\n- agent 구현과 동일하게 전체 "
                                   "목록에서 `key` 또는 `name` 일치 항목을 찾습니다.",
                                   [storage](GetObjectInfoArgs a, mcp::CallContext c) {
                                     return GetObjectInfo(storage, std::move(a), std::move(c));
                                   });
  args::AddTool<DeleteObjectsArgs>(
      registry, "delete_objects",
      "스토리지에서 여러 객체를 삭제합니다.\n- 호출 API: `DELETE /v1/storage/objects` (JSON body)",
      [storage](DeleteObjectsArgs a, mcp::CallContext c) {
        return DeleteObjects(storage, std::move(a), std::move(c));
      });
  // This registration has to stay last: its capture moves `storage`, and a lambda created after it
  // would copy an empty pointer.
  args::AddTool<DownloadObjectArgs>(
      registry, "download_object",
      "스토리지에서 객체를 다운로드합니다.\n- 호출 API: `GET /v1/storage/object?object_key=...`\n- "
      "다운로드된 "
      "파일은 `TARNWICK_TEMP_DIR`(기본 `/tmp/tarnwick-temp-files`) 아래에 저장됩니다.",
      [storage = std::move(storage)](DownloadObjectArgs a, mcp::CallContext c) {
        return DownloadObject(storage, std::move(a), std::move(c));
      });
}

}  // namespace tarnwick::tools
