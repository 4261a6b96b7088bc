// The agent temp directory and the rule that keeps every name the agent gives
// inside it: the syntactic check shared by file names, object keys and key
// prefixes, and the two resolvers that turn a name into a download target or
// an upload source after checking, component by component and through
// symbolic links, that the place they reach lies inside the temp directory.
//
// Stateless and re-entrant: the temp directory is read from the environment
// on every call. The resolvers touch the file system (directory creation,
// canonicalisation, metadata), so callers run them on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

#include "common/content_type.h"
#include "common/path_rule.h"

namespace tarnwick::tools {

inline constexpr std::string_view kDefaultTempDir = "/tmp/tarnwick-temp-files";
inline constexpr std::string_view kUnsafePathPrefix = "안전하지 않은 파일 경로: ";
inline constexpr std::string_view kFileNotFoundPrefix = "파일을 찾을 수 없습니다: ";

// TARNWICK_TEMP_DIR as set (untrimmed, possibly empty), or the default when it
// is unset or not valid UTF-8. Neither made absolute nor created.
std::string storage_temp_dir();

// The name rule, the containment checks and the content types are shared with
// the local gateway, which applies the same rule to object keys.
using common::DescriptorPath;
using common::guess_content_type;
using common::IsWithinDir;
using common::validate_path;

// A download target: the joined (uncanonicalised) path the caller reports, and
// what the writer needs to create the file without trusting that path again.
struct OutputTarget {
  std::string path;                          // temp dir as configured / name
  std::filesystem::path canonical_temp_dir;  // for re-checking opened descriptors
  std::filesystem::path canonical_parent;    // the directory the file goes into
  std::string leaf;                          // last component, trailing '/' ignored
  bool names_directory = false;              // ends in '/' or "."; no file can go there
};

tl::expected<OutputTarget, std::string> ResolveOutputTarget(std::string_view filename);
// The joined path only.
tl::expected<std::string, std::string> resolve_temp_output_path(std::string_view filename);

// An upload source: the canonical path of an existing entry inside the temp
// directory (of any kind; the caller checks that it is a regular file).
struct InputSource {
  std::string canonical_path;
  std::filesystem::path canonical_temp_dir;
};

tl::expected<InputSource, std::string> ResolveInputSource(std::string_view filename);
// The canonical path only.
tl::expected<std::string, std::string> resolve_existing_temp_file(std::string_view filename);

// The last '/'-separated segment of an object key (the whole key without one).
std::string AfterLastSlash(std::string_view key);

// "<description> (errno <n>)".
std::string OsErrorText(int error_number);
std::string OsErrorText(const std::error_code& error);

}  // namespace tarnwick::tools
