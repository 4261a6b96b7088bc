/*
 * Turns storage requests into ObjectStore calls and the store's results into JSON or streamed
 * answers. AddStorageRoutes binds each path to a small handler that checks its parameters, calls
 * the store, and maps a StoreError to a status through StoreErrorResponse. Downloads hand back a
 * callback that reads the file piece by piece. Uploads go the other way: BeginUpload opens a
 * pending file, UploadReceiver fills it through repeated OnField calls, and Finish commits it
 * under its key. Until that commit the bytes stay outside the listed objects.
 */
#include "storage_routes.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "common/content_type.h"
#include "common/path_rule.h"

namespace tarnwick::local_gateway {
namespace {

// The "path" field of an upload holds a key, never more than this.
constexpr std::size_t kMaxKeyFieldBytes = 4096;

// kIo breaks out to the final 500, which also catches a value outside the enumerators. With no
// default label, a compiler can warn when a new kind is left out.
int StatusOf(const StoreError& error) {
  switch (error.kind) {
    case StoreError::Kind::kInvalidKey:
      return 400;
    case StoreError::Kind::kNotFound:
      return 404;
    case StoreError::Kind::kConflict:
      return 409;
    case StoreError::Kind::kIo:
      break;
  }
  return 500;
}

// For kNotFound the store's message is just the key, so the prefix completes it: "object not
// found: a/b.txt". A conflict message is already a full sentence and goes out as it is. Only kIo
// reaches the last line.
Response StoreErrorResponse(const StoreError& error) {
  switch (error.kind) {
    case StoreError::Kind::kInvalidKey:
      return ErrorResponse(400, "invalid object key: " + error.message);
    case StoreError::Kind::kNotFound:
      return ErrorResponse(404, "object not found: " + error.message);
    case StoreError::Kind::kConflict:
      return ErrorResponse(409, error.message);
    case StoreError::Kind::kIo:
      break;
  }
  return ErrorResponse(StatusOf(error), "storage error: " + error.message);
}

// The content type is guessed from the key for each answer; no type sent with the upload is kept.
Json ObjectJson(const ObjectInfo& object) {
  return Json{{"key", object.key},
              {"size", object.size},
              {"last_modified", Rfc3339Utc(object.modified_unix_seconds)},
              {"content_type", std::string(common::guess_content_type(object.key))}};
}

// The one query parameter a route needs, present and not empty.
tl::expected<std::string, Response> RequiredParam(const Request& req, const std::string& name) {
  std::string value = req.Param(name);
  if (value.empty())
    return tl::make_unexpected(ErrorResponse(400, "missing query parameter " + name));
  return value;
}

// A JSON member that must be an array of strings when present.
tl::expected<std::vector<std::string>, Response> StringList(const Json& body, const char* name) {
  std::vector<std::string> out;
  const auto it = body.find(name);
  // Absent and null both count as an empty list, which lets a bulk delete name only keys or only
  // prefixes.
  if (it == body.end() || it->is_null()) return out;
  const auto refusal = [name] {
    return tl::make_unexpected(
        ErrorResponse(400, std::string(name) + " must be an array of strings"));
  };
  if (!it->is_array()) return refusal();
  for (const auto& item : *it) {
    // One item of another type refuses the whole list, so a caller never acts on part of it.
    if (!item.is_string()) return refusal();
    out.push_back(item.get<std::string>());
  }
  return out;
}

Response ListObjects(ObjectStore& store, const Request& req) {
  ListFilter filter;
  filter.prefix = req.Param("path");
  // An empty prefix skips the check and matches every key. Others are plain text, not whole
  // folders: "photos/20" matches "photos/2024/a.jpg". CheckObjectKey would not do here, since it
  // refuses the trailing slash of "photos/".
  if (!filter.prefix.empty()) {
    if (auto valid = common::validate_path(filter.prefix); !valid) {
      return ErrorResponse(400, "invalid path filter: " + valid.error());
    }
  }
  if (!req.Param("extension").empty()) filter.extension = req.Param("extension");
  if (!req.Param("file_name").empty()) filter.name_part = req.Param("file_name");
  if (req.HasParam("include_metadata")) {
    const std::string value = req.Param("include_metadata");
    if (value != "true" && value != "false") {
      return ErrorResponse(400, "include_metadata must be true or false");
    }
  }
  auto objects = store.List(filter);
  if (!objects) return StoreErrorResponse(objects.error());
  Json list = Json::array();
  for (const auto& object : *objects) list.push_back(ObjectJson(object));
  // Counted before the move below, which takes the list's contents away.
  const std::size_t count = list.size();
  return DataResponse(Json{{"objects", std::move(list)}, {"total_count", count}});
}

Response Download(ObjectStore& store, const Request& req) {
  const auto key = RequiredParam(req, "object_key");
  if (!key) return key.error();
  auto opened = store.OpenForRead(*key);
  if (!opened) return StoreErrorResponse(opened.error());
  // Shared so that the callback below can be copied, and so that the reader, with the descriptor
  // it closes on destruction, outlives this function.
  std::shared_ptr<ObjectReader> reader = std::move(*opened);
  Response res;
  res.content_type = std::string(common::guess_content_type(*key));
  // The size was taken when the file was opened. A later upload renames a new file over the key
  // and a delete only unlinks it, so this reader keeps the old bytes and the size still fits them.
  res.stream_size = reader->size();
  res.stream = [reader](std::uint64_t offset, char* buffer, std::size_t size) {
    return reader->ReadAt(offset, buffer, size);
  };
  return res;
}

// A multipart upload with the fields "path" (the key) and "file", streamed
// into a pending upload; committed once the whole form has arrived.
class UploadReceiver : public FormReceiver {
 public:
  // `store` must outlive the receiver.
  UploadReceiver(ObjectStore& store, std::unique_ptr<PendingUpload> upload)
      : store_(store), upload_(std::move(upload)) {}

  // Takes one piece of a field at a time; `first` marks the piece that starts a new part. part_
  // remembers where the following pieces belong, and fields with other names fall to kOther and
  // are dropped.
  void OnField(std::string_view name, bool first, const char* data, std::size_t size) override {
    // After a refusal the rest of the body is read and dropped, so the
    // connection stays in step for the client's next request.
    if (refusal_) return;
    if (first) {
      part_ = Part::kOther;
      if (name == "path") {
        part_ = Part::kPath;
        // Starts from an empty key, so a repeated path field replaces the earlier one instead of
        // being joined to it.
        key_.emplace();
      } else if (name == "file") {
        if (file_seen_) {
          refusal_ = Refusal{400, "the upload holds more than one file field"};
          return;
        }
        // A bad key is known before the file streams in: nothing is written.
        if (key_) {
          // When the path field comes after the file, key_ is still unset here and the check is
          // left to Commit, which repeats it for every upload.
          if (auto valid = CheckObjectKey(*key_); !valid) {
            refusal_ = Refusal{400, "invalid object key: " + valid.error()};
            return;
          }
        }
        part_ = Part::kFile;
        file_seen_ = true;
      }
    }
    if (part_ == Part::kPath) {
      // Tested before appending, to bound the memory a key can take: with 4000 bytes held, 96 more
      // fit and 97 are refused. The tighter key length limit is CheckObjectKey's.
      if (key_->size() + size > kMaxKeyFieldBytes) {
        refusal_ = Refusal{400, "the path field is too long"};
        return;
      }
      key_->append(data, size);
    } else if (part_ == Part::kFile && size > 0) {
      // Write buffers, so a disk error may show up only at a later piece or in Commit. An empty
      // file skips this but has set file_seen_, and is stored with size 0.
      if (!upload_->Write(data, size)) {
        refusal_ = Refusal{500, "storage error: " + upload_->error()};
      }
    }
  }

  // Every return ahead of a successful Commit leaves the upload uncommitted, and its destructor
  // then removes the file from incoming/.
  Response Finish(bool whole) override {
    if (!whole) {
      Response res =
          ErrorResponse(400, "the multipart body was incomplete or malformed; nothing was stored");
      // After a broken body the start of the next request cannot be told, so the connection is not
      // reused.
      res.close_connection = true;
      return res;
    }
    if (refusal_) return ErrorResponse(refusal_->status, refusal_->error);
    if (!key_) return ErrorResponse(400, "the upload has no path field naming the object key");
    if (!file_seen_) return ErrorResponse(400, "the upload has no file field");
    auto stored = store_.Commit(*upload_, *key_);
    if (!stored) return StoreErrorResponse(stored.error());
    return DataResponse(ObjectJson(*stored));
  }

 private:
  enum class Part { kOther, kPath, kFile };
  ObjectStore& store_;
  std::unique_ptr<PendingUpload> upload_;
  Part part_ = Part::kOther;
  // Unset means no path field came; an empty string means one came without a value, which
  // CheckObjectKey refuses.
  std::optional<std::string> key_;
  bool file_seen_ = false;
  std::optional<Refusal> refusal_;
};

tl::expected<std::unique_ptr<FormReceiver>, Response> BeginUpload(ObjectStore& store,
                                                                  const Request& req) {
  const std::string type = req.Header("content-type");
  // 19 is the length of "multipart/form-data". The size test keeps begin() + 19 in range, and
  // comparing only the prefix lets "; boundary=..." follow.
  if (type.size() < 19 ||
      !std::equal(type.begin(), type.begin() + 19, "multipart/form-data", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      })) {
    return tl::make_unexpected(
        ErrorResponse(400, "expected a multipart/form-data body with the fields path and file"));
  }
  // Created only after the header check, so a refused type leaves no file behind.
  auto pending = store.BeginUpload();
  if (!pending) return tl::make_unexpected(StoreErrorResponse(pending.error()));
  return std::make_unique<UploadReceiver>(store, std::move(*pending));
}

Response DeleteOne(ObjectStore& store, const Request& req) {
  // A body, if one was sent, has been read off the connection and is ignored.
  const auto key = RequiredParam(req, "object_key");
  if (!key) return key.error();
  if (auto deleted = store.Delete(*key); !deleted) return StoreErrorResponse(deleted.error());
  return DataResponse(Json{{"key", *key}, {"deleted", true}});
}

Response DeleteMany(ObjectStore& store, const Request& req) {
  auto body = ReadJsonObject(req);
  if (!body) return ErrorResponse(body.error().status, body.error().error);
  const auto keys = StringList(*body, "object_keys");
  if (!keys) return keys.error();
  const auto prefixes = StringList(*body, "path");
  if (!prefixes) return prefixes.error();
  if (keys->empty() && prefixes->empty()) {
    return ErrorResponse(400, "object_keys and path are both empty: nothing to delete");
  }
  // Every name is checked before anything is deleted.
  for (const auto& key : *keys) {
    if (auto valid = CheckObjectKey(key); !valid) {
      return ErrorResponse(400, "invalid object key in object_keys: " + valid.error());
    }
  }
  for (const auto& prefix : *prefixes) {
    if (auto valid = common::validate_path(prefix); !valid) {
      return ErrorResponse(400, "invalid prefix in path: " + valid.error());
    }
  }
  // Keys go first and each prefix is listed afterwards, so with "a/1" and "a/2" stored, the key
  // "a/1" plus the prefix "a/" reports each once. A missing key lands in failed_keys without
  // failing the request.
  auto result = store.DeleteMany(*keys, *prefixes);
  return DataResponse(Json{{"deleted_keys", std::move(result.deleted_keys)},
                           {"failed_keys", std::move(result.failed_keys)}});
}

}  // namespace

std::string Rfc3339Utc(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The text takes 20 characters and a terminator; 86399 gives "1970-01-01T23:59:59Z".
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

void AddStorageRoutes(GatewayServer& server, ObjectStore& store) {
  server.Route("GET", "/v1/storage/objects",
               [&store](const Request& req) { return ListObjects(store, req); });
  server.Route("GET", "/v1/storage/object",
               [&store](const Request& req) { return Download(store, req); });
  // Returns a receiver instead of a Response, so the file is written as it arrives.
  server.FormRoute("POST", "/v1/storage/object",
                   [&store](const Request& req) { return BeginUpload(store, req); });
  server.Route("DELETE", "/v1/storage/object",
               [&store](const Request& req) { return DeleteOne(store, req); });
  server.Route("DELETE", "/v1/storage/objects",
               [&store](const Request& req) { return DeleteMany(store, req); });
}

}  // namespace tarnwick::local_gateway
