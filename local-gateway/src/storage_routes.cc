#include "storage_routes.h"

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "common/content_type.h"
#include "common/path_rule.h"

namespace tarnwick::local_gateway {
namespace {

// Bytes read from disk per write to the connection during a download.
constexpr std::size_t kDownloadChunkBytes = 256 * 1024;
// The "path" field of an upload holds a key, never more than this.
constexpr std::size_t kMaxKeyFieldBytes = 4096;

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

void SendStoreError(httplib::Response& res, const StoreError& error) {
  switch (error.kind) {
    case StoreError::Kind::kInvalidKey:
      SendError(res, 400, "invalid object key: " + error.message);
      return;
    case StoreError::Kind::kNotFound:
      SendError(res, 404, "object not found: " + error.message);
      return;
    case StoreError::Kind::kConflict:
      SendError(res, 409, error.message);
      return;
    case StoreError::Kind::kIo:
      break;
  }
  SendError(res, StatusOf(error), "storage error: " + error.message);
}

Json ObjectJson(const ObjectInfo& object) {
  return Json{{"key", object.key},
              {"size", object.size},
              {"last_modified", Rfc3339Utc(object.modified_unix_seconds)},
              {"content_type", std::string(common::guess_content_type(object.key))}};
}

// The one query parameter a route needs, present and not empty.
std::optional<std::string> RequiredParam(const httplib::Request& req, httplib::Response& res,
                                         const std::string& name) {
  if (!req.has_param(name) || req.get_param_value(name).empty()) {
    SendError(res, 400, "missing query parameter " + name);
    return std::nullopt;
  }
  return req.get_param_value(name);
}

// A JSON member that must be an array of strings when present.
std::optional<std::vector<std::string>> StringList(const Json& body, const char* name,
                                                   httplib::Response& res) {
  std::vector<std::string> out;
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array()) {
    SendError(res, 400, std::string(name) + " must be an array of strings");
    return std::nullopt;
  }
  for (const auto& item : *it) {
    if (!item.is_string()) {
      SendError(res, 400, std::string(name) + " must be an array of strings");
      return std::nullopt;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

void ListObjects(ObjectStore& store, const httplib::Request& req, httplib::Response& res) {
  ListFilter filter;
  if (req.has_param("path")) {
    filter.prefix = req.get_param_value("path");
    if (!filter.prefix.empty()) {
      if (auto valid = common::validate_path(filter.prefix); !valid) {
        SendError(res, 400, "invalid path filter: " + valid.error());
        return;
      }
    }
  }
  if (req.has_param("extension") && !req.get_param_value("extension").empty()) {
    filter.extension = req.get_param_value("extension");
  }
  if (req.has_param("file_name") && !req.get_param_value("file_name").empty()) {
    filter.name_part = req.get_param_value("file_name");
  }
  if (req.has_param("include_metadata")) {
    const std::string value = req.get_param_value("include_metadata");
    if (value != "true" && value != "false") {
      SendError(res, 400, "include_metadata must be true or false");
      return;
    }
  }
  auto objects = store.List(filter);
  if (!objects) {
    SendStoreError(res, objects.error());
    return;
  }
  Json list = Json::array();
  for (const auto& object : *objects) list.push_back(ObjectJson(object));
  const std::size_t count = list.size();
  SendData(res, Json{{"objects", std::move(list)}, {"total_count", count}});
}

void Download(ObjectStore& store, const httplib::Request& req, httplib::Response& res) {
  const auto key = RequiredParam(req, res, "object_key");
  if (!key) return;
  auto opened = store.OpenForRead(*key);
  if (!opened) {
    SendStoreError(res, opened.error());
    return;
  }
  std::shared_ptr<ObjectReader> reader = std::move(*opened);
  const auto size = static_cast<std::size_t>(reader->size());
  res.status = 200;
  res.set_content_provider(
      size, std::string(common::guess_content_type(*key)),
      [reader](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::string buffer(std::min(length, kDownloadChunkBytes), '\0');
        const long n = reader->ReadAt(offset, buffer.data(), buffer.size());
        // A short file (truncated behind our back) ends the answer early; the
        // client sees fewer bytes than announced.
        if (n <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(n));
      });
}

void Upload(ObjectStore& store, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* reader) {
  if (reader == nullptr || !req.is_multipart_form_data()) {
    SendError(res, 400, "expected a multipart/form-data body with the fields path and file");
    return;
  }
  auto pending = store.BeginUpload();
  if (!pending) {
    SendStoreError(res, pending.error());
    return;
  }
  PendingUpload& upload = **pending;

  enum class Part { kOther, kPath, kFile };
  Part part = Part::kOther;
  std::optional<std::string> key;
  bool file_seen = false;
  std::optional<Refusal> refusal;
  const bool complete = (*reader)(
      [&](const httplib::MultipartFormData& header) {
        // After a refusal the rest of the body is read and dropped, so the
        // connection stays in step for the client's next request.
        part = Part::kOther;
        if (refusal) return true;
        if (header.name == "path") {
          part = Part::kPath;
          key.emplace();
        } else if (header.name == "file") {
          if (file_seen) {
            refusal = Refusal{400, "the upload holds more than one file field"};
            return true;
          }
          // A bad key is known before the file streams in: nothing is written.
          if (key) {
            if (auto valid = CheckObjectKey(*key); !valid) {
              refusal = Refusal{400, "invalid object key: " + valid.error()};
              return true;
            }
          }
          part = Part::kFile;
          file_seen = true;
        }
        return true;
      },
      [&](const char* data, std::size_t n) {
        if (part == Part::kPath) {
          if (key->size() + n > kMaxKeyFieldBytes) {
            refusal = Refusal{400, "the path field is too long"};
            part = Part::kOther;
            return true;
          }
          key->append(data, n);
        } else if (part == Part::kFile) {
          if (!upload.Write(data, n)) {
            refusal = Refusal{500, "storage error: " + upload.error()};
            part = Part::kOther;
          }
        }
        return true;
      });
  if (!complete) {
    SendError(res, 400, "the multipart body was incomplete or malformed; nothing was stored");
    res.set_header("Connection", "close");
    return;
  }
  if (refusal) {
    SendError(res, refusal->status, refusal->error);
    return;
  }
  if (!key) {
    SendError(res, 400, "the upload has no path field naming the object key");
    return;
  }
  if (!file_seen) {
    SendError(res, 400, "the upload has no file field");
    return;
  }
  auto stored = store.Commit(upload, *key);
  if (!stored) {
    SendStoreError(res, stored.error());
    return;
  }
  SendData(res, ObjectJson(*stored));
}

void DeleteOne(ObjectStore& store, const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader) {
  // No body is expected; one that was sent anyway is read off the connection
  // so the next request on it starts where it should.
  if (reader != nullptr) (*reader)([](const char*, std::size_t) { return true; });
  const auto key = RequiredParam(req, res, "object_key");
  if (!key) return;
  if (auto deleted = store.Delete(*key); !deleted) {
    SendStoreError(res, deleted.error());
    return;
  }
  SendData(res, Json{{"key", *key}, {"deleted", true}});
}

void DeleteMany(ObjectStore& store, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
  auto body = ReadJsonObject(req, reader);
  if (!body) {
    SendError(res, body.error().status, body.error().error);
    return;
  }
  const auto keys = StringList(*body, "object_keys", res);
  if (!keys) return;
  const auto prefixes = StringList(*body, "path", res);
  if (!prefixes) return;
  if (keys->empty() && prefixes->empty()) {
    SendError(res, 400, "object_keys and path are both empty: nothing to delete");
    return;
  }
  // Every name is checked before anything is deleted.
  for (const auto& key : *keys) {
    if (auto valid = CheckObjectKey(key); !valid) {
      SendError(res, 400, "invalid object key in object_keys: " + valid.error());
      return;
    }
  }
  for (const auto& prefix : *prefixes) {
    if (auto valid = common::validate_path(prefix); !valid) {
      SendError(res, 400, "invalid prefix in path: " + valid.error());
      return;
    }
  }
  auto result = store.DeleteMany(*keys, *prefixes);
  SendData(res, Json{{"deleted_keys", std::move(result.deleted_keys)},
                     {"failed_keys", std::move(result.failed_keys)}});
}

}  // namespace

std::string Rfc3339Utc(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

void AddStorageRoutes(GatewayServer& server, ObjectStore& store) {
  server.Route("GET", "/v1/storage/objects",
               [&store](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader*) { ListObjects(store, req, res); });
  server.Route("GET", "/v1/storage/object",
               [&store](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader*) { Download(store, req, res); });
  server.Route("POST", "/v1/storage/object",
               [&store](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader* reader) { Upload(store, req, res, reader); });
  server.Route(
      "DELETE", "/v1/storage/object",
      [&store](const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader) { DeleteOne(store, req, res, reader); });
  server.Route(
      "DELETE", "/v1/storage/objects",
      [&store](const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader) { DeleteMany(store, req, res, reader); });
}

}  // namespace tarnwick::local_gateway
