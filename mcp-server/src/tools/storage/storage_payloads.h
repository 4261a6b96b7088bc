// Payloads of the storage tools and the reading of a bulk delete's answer.
// Every storage payload carries `success`, `error` (null on success),
// `timestamp` in floating-point seconds and `processing_time_ms` in
// floating-point milliseconds. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/shared/envelope.h"
#include "util/json.h"

namespace tarnwick::tools {

// The common members: success is exactly "no error". `extra` members are
// merged in last.
Json StoragePayload(Clock::time_point start, const std::optional<std::string>& error, Json extra);

Json build_storage_list_payload(Clock::time_point start, std::vector<Json> objects,
                                const std::optional<std::string>& error);
Json BuildStorageSearchPayload(Clock::time_point start, std::string pattern,
                               std::vector<Json> matches, const std::optional<std::string>& error);
Json BuildObjectInfoPayload(Clock::time_point start, std::string object_key, Json metadata,
                            const std::optional<std::string>& error);
Json BuildDeleteObjectPayload(Clock::time_point start, std::string object_key,
                              const std::optional<std::string>& error);

struct DeleteObjectsOutcome {
  std::vector<std::string> deleted_keys;
  std::vector<std::string> failed_keys;
  std::optional<Json> raw_result;  // present exactly when a body was read
};
Json BuildDeleteObjectsPayload(Clock::time_point start, const std::vector<std::string>& object_keys,
                               const std::vector<std::string>& path, DeleteObjectsOutcome outcome,
                               const std::optional<std::string>& error);
Json BuildDownloadPayload(Clock::time_point start, std::string object_key,
                          std::string saved_filename, std::uint64_t file_size,
                          const std::optional<std::string>& error);
Json BuildUploadPayload(Clock::time_point start, std::string object_key, std::string message,
                        std::uint64_t file_size, const std::optional<std::string>& error);

// The keys a bulk delete reports as deleted and as failed. When the answer
// names none and keys were requested, the requested keys count as deleted
// (prefixes are never copied in).
std::pair<std::vector<std::string>, std::vector<std::string>> ReadDeleteObjectsKeys(
    const Json& parsed, const std::vector<std::string>& requested_keys);

}  // namespace tarnwick::tools
