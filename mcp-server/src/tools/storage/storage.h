// The storage tools on the STORAGE endpoint: listing, pattern search and
// lookup of objects, single and bulk deletion, and the two transfers between
// the object store and the agent temp directory. This header holds their
// argument records and RegisterStorageTools, which registers the handlers.
//
// Threading: the handlers keep no shared state; they share only the STORAGE
// client, which is safe to use from many calls at once. File-system work
// (resolving names, opening, renaming, removing) runs on the blocking pool;
// a download's body is written to its temporary file there too, batch by
// batch as it arrives, so no object is ever held whole in memory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args/args.h"
#include "client/api.h"
#include "mcp/tool_registry.h"

namespace tarnwick::tools {

struct ListObjectsArgs {
  static constexpr args::RecordInfo kInfo{
      "ListObjectsArgs", "Arguments for the `list_objects` tool", args::Openness::kClosed};
  static void Describe(args::Fields<ListObjectsArgs>&) {}
};

struct SearchObjectsArgs {
  std::string pattern;
  static constexpr args::RecordInfo kInfo{
      "SearchObjectsArgs", "Arguments for the `search_objects` tool", args::Openness::kClosed};
  static void Describe(args::Fields<SearchObjectsArgs>& f) {
    f.Required("pattern", &SearchObjectsArgs::pattern,
               "Filename pattern (e.g. \"*.txt\", \"report*\", \"pdf/*.pdf\")");
  }
};

struct GetObjectInfoArgs {
  std::string object_key;
  static constexpr args::RecordInfo kInfo{
      "GetObjectInfoArgs", "Arguments for the `get_object_info` tool", args::Openness::kClosed};
  static void Describe(args::Fields<GetObjectInfoArgs>& f) {
    f.Required("object_key", &GetObjectInfoArgs::object_key,
               "Object key or filename to find in normalized object list");
  }
};

struct DeleteObjectArgs {
  std::string object_key;
  static constexpr args::RecordInfo kInfo{
      "DeleteObjectArgs", "Arguments for the `delete_object` tool", args::Openness::kClosed};
  static void Describe(args::Fields<DeleteObjectArgs>& f) {
    f.Required("object_key", &DeleteObjectArgs::object_key,
               "Object key (path) to delete (e.g. \"pdf/test.pdf\")");
  }
};

// Open: undeclared members are ignored.
struct DeleteObjectsArgs {
  std::vector<std::string> object_keys;
  std::vector<std::string> path;
  static constexpr args::RecordInfo kInfo{
      "DeleteObjectsArgs", "Arguments for the `delete_objects` tool", args::Openness::kOpen};
  static void Describe(args::Fields<DeleteObjectsArgs>& f) {
    f.Required("object_keys", &DeleteObjectsArgs::object_keys, "List of object keys to delete")
        .Required("path", &DeleteObjectsArgs::path,
                  "List of path prefixes to delete (e.g. [\"pdf/\", \"doc/\"])");
  }
};

struct DownloadObjectArgs {
  std::string object_key;
  std::optional<std::string> filename;
  static constexpr args::RecordInfo kInfo{
      "DownloadObjectArgs", "Arguments for the `download_object` tool", args::Openness::kClosed};
  static void Describe(args::Fields<DownloadObjectArgs>& f) {
    f.Required("object_key", &DownloadObjectArgs::object_key,
               "Object key (path) to download (e.g. \"pdf/test.pdf\")")
        .Optional("filename", &DownloadObjectArgs::filename,
                  "Temp directory filename to save downloaded object.\n"
                  "If omitted, uses the basename of `object_key`.");
  }
};

struct UploadArgs {
  std::string filename;
  std::optional<std::string> object_key;
  static constexpr args::RecordInfo kInfo{"UploadArgs", "Arguments for the `upload_object` tool",
                                          args::Openness::kClosed};
  static void Describe(args::Fields<UploadArgs>& f) {
    f.Required("filename", &UploadArgs::filename,
               "Agent temp directory filename to upload (e.g. \"report.pdf\", \"data/result.csv\")")
        .Optional("object_key", &UploadArgs::object_key,
                  "Target object key in storage (defaults to filename)");
  }
};

// Registers the family's tools on a configured endpoint: `storage` is not null
// (an endpoint that is not configured gets no tools at all, so a handler
// never needs to check). The handlers keep their own reference to it.
void RegisterStorageTools(mcp::ToolRegistry& registry,
                          std::shared_ptr<client::TarnwickClient> storage);

}  // namespace tarnwick::tools
