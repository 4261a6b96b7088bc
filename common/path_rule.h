// The one rule for every relative name the system accepts from outside (file
// names in the agent temp directory, object keys, key prefixes), and the
// containment checks that keep a resolved name inside its directory.
//
// Stateless and re-entrant. `validate_path` and `IsWithinDir` touch no file
// system; `DescriptorPath` reads /proc.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace tarnwick::common {

// Not blank (Unicode White_Space), no "..", not starting with '/' or '\'.
// Returns the message of the first rule broken.
tl::expected<void, std::string> validate_path(std::string_view path);

// True when `path`'s components begin with all of `dir`'s (equal included).
// Both are expected in canonical form; no file-system access.
bool IsWithinDir(const std::filesystem::path& path, const std::filesystem::path& dir);

// Where an open descriptor really is, read back from /proc/self/fd, so a check
// made on a name can be repeated on the object that was actually opened.
std::optional<std::filesystem::path> DescriptorPath(int fd);

}  // namespace tarnwick::common
