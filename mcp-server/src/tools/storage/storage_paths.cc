#include "tools/storage/storage_paths.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/text.h"

namespace tarnwick::tools {

namespace fs = std::filesystem;

namespace {

std::string Concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

// The shared first three steps of both resolvers: the name, then the temp
// directory created and canonicalised.
struct TempDir {
  fs::path configured;
  fs::path canonical;
};

tl::expected<TempDir, std::string> PrepareTempDir(std::string_view filename) {
  if (auto valid = validate_path(filename); !valid) {
    return tl::make_unexpected(Concat("Invalid filename: ", valid.error()));
  }
  // A NUL byte would silently cut the name short at the system call, so the
  // file touched would not be the one that was checked.
  if (filename.find('\0') != std::string_view::npos) {
    return tl::make_unexpected(std::string("Invalid filename: Path cannot contain NUL characters"));
  }
  TempDir dir;
  dir.configured = fs::path(storage_temp_dir());
  std::error_code ec;
  if (!dir.configured.empty()) {
    fs::create_directories(dir.configured, ec);
    if (ec)
      return tl::make_unexpected(Concat("Failed to prepare temp directory: ", OsErrorText(ec)));
  }
  dir.canonical = fs::canonical(dir.configured, ec);
  if (ec) return tl::make_unexpected(Concat("Failed to resolve temp directory: ", OsErrorText(ec)));
  return dir;
}

std::string Unsafe(std::string_view filename) { return Concat(kUnsafePathPrefix, filename); }

// The deepest ancestor of `path` (itself included) that exists, following links.
fs::path DeepestExisting(fs::path path) {
  std::error_code ec;
  while (!path.empty() && !fs::exists(path, ec)) {
    fs::path up = path.parent_path();
    if (up == path) break;
    path = std::move(up);
  }
  return path;
}

}  // namespace

std::string storage_temp_dir() {
  const char* value = std::getenv("TARNWICK_TEMP_DIR");
  if (value == nullptr) return std::string(kDefaultTempDir);
  std::string text(value);
  if (!util::IsValidUtf8(text)) return std::string(kDefaultTempDir);
  return text;
}

tl::expected<OutputTarget, std::string> ResolveOutputTarget(std::string_view filename) {
  auto dir = PrepareTempDir(filename);
  if (!dir) return tl::make_unexpected(std::move(dir.error()));

  const std::string joined = (dir->configured / fs::path(std::string(filename))).string();
  // The parent is taken as if trailing separators were absent ("a/b/" names
  // "b" inside "a"), so a name that ends in '/' makes no directory of itself.
  std::string_view stripped = joined;
  while (stripped.size() > 1 && stripped.back() == '/') stripped.remove_suffix(1);
  const fs::path candidate{std::string(stripped)};
  const fs::path parent = candidate.parent_path();
  if (parent.empty() || parent == candidate) {
    return tl::make_unexpected(Concat("Invalid filename: ", filename));
  }

  std::error_code ec;
  // Creating the sub-directories follows links, so first make sure the part of
  // the parent that already exists does not lead outside: otherwise the
  // directories would be made wherever the link points before the check below
  // could refuse the name.
  const fs::path existing_canonical = fs::canonical(DeepestExisting(parent), ec);
  if (!ec && !IsWithinDir(existing_canonical, dir->canonical)) {
    return tl::make_unexpected(Unsafe(filename));
  }

  fs::create_directories(parent, ec);
  if (ec) return tl::make_unexpected(Concat("Failed to create parent path: ", OsErrorText(ec)));
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return tl::make_unexpected(Concat("Failed to resolve parent path: ", OsErrorText(ec)));
  if (!IsWithinDir(canonical_parent, dir->canonical)) return tl::make_unexpected(Unsafe(filename));

  // A name that already exists as a link must not lead outside either. A link
  // that cannot be resolved (dangling, loop) is refused: where it would write
  // cannot be known.
  const auto link_status = fs::symlink_status(candidate, ec);
  if (!ec && fs::is_symlink(link_status)) {
    const fs::path target = fs::canonical(candidate, ec);
    if (ec || !IsWithinDir(target, dir->canonical)) return tl::make_unexpected(Unsafe(filename));
  }

  OutputTarget out;
  out.path = joined;
  out.canonical_temp_dir = std::move(dir->canonical);
  out.canonical_parent = std::move(canonical_parent);
  out.leaf = candidate.filename().string();
  out.names_directory = joined.back() == '/' || out.leaf == "." || out.leaf.empty();
  return out;
}

tl::expected<std::string, std::string> resolve_temp_output_path(std::string_view filename) {
  auto target = ResolveOutputTarget(filename);
  if (!target) return tl::make_unexpected(std::move(target.error()));
  return std::move(target->path);
}

tl::expected<InputSource, std::string> ResolveInputSource(std::string_view filename) {
  auto dir = PrepareTempDir(filename);
  if (!dir) return tl::make_unexpected(std::move(dir.error()));

  const fs::path joined = dir->configured / fs::path(std::string(filename));
  std::error_code ec;
  static_cast<void>(fs::status(joined, ec));
  if (ec) return tl::make_unexpected(Concat(kFileNotFoundPrefix, filename));

  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return tl::make_unexpected(Concat("Failed to resolve temp file path: ", OsErrorText(ec)));
  if (!IsWithinDir(canonical, dir->canonical)) return tl::make_unexpected(Unsafe(filename));

  InputSource out;
  out.canonical_path = canonical.string();
  out.canonical_temp_dir = std::move(dir->canonical);
  return out;
}

tl::expected<std::string, std::string> resolve_existing_temp_file(std::string_view filename) {
  auto source = ResolveInputSource(filename);
  if (!source) return tl::make_unexpected(std::move(source.error()));
  return std::move(source->canonical_path);
}

std::string AfterLastSlash(std::string_view key) {
  const auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

std::string OsErrorText(int error_number) {
  std::array<char, 256> buffer{};
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer.data(), buffer.size());
  return std::string(text) + " (errno " + std::to_string(error_number) + ")";
}

std::string OsErrorText(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return OsErrorText(error.value());
  }
  return error.message();
}

}  // namespace tarnwick::tools
