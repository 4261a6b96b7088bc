/*
 * Builds the JSON answers of the storage tools. Each builder blanks its results when an error is
 * given, gathers its own members in an object and hands that to StoragePayload, which adds the
 * members common to all. Values echoed from the request, such as the key or the pattern, survive a
 * failure. ReadDeleteObjectsKeys works one step earlier, turning a bulk delete's answer into the
 * key lists that BuildDeleteObjectsPayload reports.
 */
#include "tools/storage/storage_payloads.h"

#include "tools/storage/storage_objects.h"
#include "util/clock.h"

namespace tarnwick::tools {

namespace {

Json ObjectsArray(std::vector<Json> objects) {
  // Starting from an explicit array makes an empty vector come out as [] instead of null.
  Json array = Json::array();
  for (auto& object : objects) array.push_back(std::move(object));
  return array;
}

}  // namespace

// The presence of an error decides success, so an empty error string still means failure. The
// elapsed time is taken here, so this call belongs at the end of the work. A member of extra that
// shares a name with a common one replaces it.
Json StoragePayload(Clock::time_point start, const std::optional<std::string>& error, Json extra) {
  Json payload = Json::object();
  payload["success"] = !error.has_value();
  payload["error"] = error ? Json(*error) : Json(nullptr);
  payload["timestamp"] = util::UnixSecondsNow();
  payload["processing_time_ms"] = ElapsedMillisFloat(start);
  for (auto& [key, value] : extra.items()) payload[key] = std::move(value);
  return payload;
}

Json build_storage_list_payload(Clock::time_point start, std::vector<Json> objects,
                                const std::optional<std::string>& error) {
  if (error) objects.clear();
  // Counted after the clearing, so a failure reports 0, and before the move below, which empties
  // the vector: two objects must give 2.
  const std::size_t count = objects.size();
  return StoragePayload(
      start, error, Json{{"objects", ObjectsArray(std::move(objects))}, {"total_count", count}});
}

Json BuildStorageSearchPayload(Clock::time_point start, std::string pattern,
                               std::vector<Json> matches, const std::optional<std::string>& error) {
  if (error) matches.clear();
  const std::size_t count = matches.size();
  return StoragePayload(start, error,
                        Json{{"matches", ObjectsArray(std::move(matches))},
                             {"pattern", std::move(pattern)},
                             {"total_count", count}});
}

Json BuildObjectInfoPayload(Clock::time_point start, std::string object_key, Json metadata,
                            const std::optional<std::string>& error) {
  // A null, an array or a plain value is replaced too, so clients can rely on metadata being an
  // object.
  if (error || !metadata.is_object()) metadata = Json::object();
  return StoragePayload(
      start, error, Json{{"metadata", std::move(metadata)}, {"object_key", std::move(object_key)}});
}

Json BuildDeleteObjectPayload(Clock::time_point start, std::string object_key,
                              const std::optional<std::string>& error) {
  // Built before object_key is moved into the payload below. The key goes in exactly as given,
  // spaces included.
  std::string message = error ? std::string() : "객체 삭제 성공: " + object_key;
  return StoragePayload(
      start, error, Json{{"message", std::move(message)}, {"object_key", std::move(object_key)}});
}

Json BuildDeleteObjectsPayload(Clock::time_point start, const std::vector<std::string>& object_keys,
                               const std::vector<std::string>& path, DeleteObjectsOutcome outcome,
                               const std::optional<std::string>& error) {
  // Only the key lists are dropped. raw_result stays, so the caller can still see what the server
  // answered.
  if (error) {
    outcome.deleted_keys.clear();
    outcome.failed_keys.clear();
  }
  // Two keys and one prefix give a requested_count of 3, whatever was really deleted.
  Json extra{{"deleted_keys", outcome.deleted_keys},
             {"failed_keys", outcome.failed_keys},
             {"object_keys", object_keys},
             {"path", path},
             {"requested_count", object_keys.size() + path.size()}};
  // Without a body the member is left out altogether, not set to null.
  if (outcome.raw_result) extra["raw_result"] = std::move(*outcome.raw_result);
  return StoragePayload(start, error, std::move(extra));
}

Json BuildDownloadPayload(Clock::time_point start, std::string object_key,
                          std::string saved_filename, std::uint64_t file_size,
                          const std::optional<std::string>& error) {
  if (error) {
    saved_filename.clear();
    file_size = 0;
  }
  return StoragePayload(start, error,
                        Json{{"file_size", file_size},
                             {"object_key", std::move(object_key)},
                             {"saved_filename", std::move(saved_filename)}});
}

Json BuildUploadPayload(Clock::time_point start, std::string object_key, std::string message,
                        std::uint64_t file_size, const std::optional<std::string>& error) {
  if (error) {
    message.clear();
    file_size = 0;
  }
  return StoragePayload(start, error,
                        Json{{"file_size", file_size},
                             {"message", std::move(message)},
                             {"object_key", std::move(object_key)}});
}

std::pair<std::vector<std::string>, std::vector<std::string>> ReadDeleteObjectsKeys(
    const Json& parsed, const std::vector<std::string>& requested_keys) {
  auto deleted = extract_string_array(parsed, {"data.deleted_keys", "deleted_keys", "data.deleted",
                                               "deleted", "data.success_keys", "success_keys"});
  auto failed =
      extract_string_array(parsed, {"data.failed_keys", "failed_keys", "data.failed", "failed"});
  // One reported failure is enough to stop the fall-back. No success flag is looked at here: a
  // refusal that names no keys also yields the requested ones as deleted, and it is the error
  // given to BuildDeleteObjectsPayload that clears them.
  if (deleted.empty() && failed.empty() && !requested_keys.empty()) deleted = requested_keys;
  return {std::move(deleted), std::move(failed)};
}

}  // namespace tarnwick::tools
