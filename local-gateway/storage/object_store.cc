#include "object_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <utility>

#include "common/path_rule.h"

namespace tarnwick::local_gateway {
namespace {

namespace fs = std::filesystem;

// Keys longer than this are refused; it also bounds how deep the folders of
// the objects directory can nest.
constexpr std::size_t kMaxKeyBytes = 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string ErrnoText(int error) {
  return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

StoreError Failure(StoreError::Kind kind, std::string message) {
  return StoreError{kind, std::move(message)};
}

std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = key.find('/', start);
    parts.push_back(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Opens the directory that holds the key's last component, walking from the
// objects directory one component at a time and never through a symbolic
// link. With `create`, missing directories are made (and their parents
// synced). Fails with the errno of the step that failed.
tl::expected<Fd, int> OpenParent(int root_fd, const std::vector<std::string_view>& parts,
                                 bool create) {
  Fd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return tl::make_unexpected(errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    if (create) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) == 0) {
        ::fsync(dir.get());
      } else if (errno != EEXIST) {
        return tl::make_unexpected(errno);
      }
    }
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error = errno;
      // A link fails as "not a directory"; tell it apart from a stored object.
      struct stat st {};
      if (error == ENOTDIR && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return tl::make_unexpected(ELOOP);
      }
      return tl::make_unexpected(error);
    }
    dir = std::move(next);
  }
  return dir;
}

bool IsMissing(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// Removes the folders of a deleted key that it left empty, deepest first and
// never the objects directory itself, so a key once used as a folder can name
// an object again. rmdir removes only an empty folder, so one that an upload
// fills meanwhile stays; an upload that made or found a folder removed here
// before renaming into it starts its walk again (see Commit). Not synced: an
// empty folder that comes back after a crash is replaced by an upload of its
// name all the same.
void RemoveEmptyFolders(int root_fd, std::vector<std::string_view> parts) {
  while (parts.size() > 1) {
    parts.pop_back();
    auto parent = OpenParent(root_fd, parts, /*create=*/false);
    if (!parent) return;
    if (::unlinkat(parent->get(), std::string(parts.back()).c_str(), AT_REMOVEDIR) != 0) return;
  }
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The extension of a key's last component: after its last '.', none when the
// only '.' is the first character.
std::optional<std::string_view> Extension(std::string_view leaf) {
  const auto dot = leaf.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return leaf.substr(dot + 1);
}

bool Matches(const ObjectInfo& object, const ListFilter& filter) {
  if (!object.key.starts_with(filter.prefix)) return false;
  const auto slash = object.key.rfind('/');
  const std::string_view leaf = slash == std::string::npos
                                    ? std::string_view(object.key)
                                    : std::string_view(object.key).substr(slash + 1);
  if (filter.extension) {
    const auto ext = Extension(leaf);
    if (!ext || LowerAscii(*ext) != LowerAscii(*filter.extension)) return false;
  }
  if (filter.name_part &&
      LowerAscii(leaf).find(LowerAscii(*filter.name_part)) == std::string::npos) {
    return false;
  }
  return true;
}

// Collects the regular files under `dir_fd`; links are neither listed nor
// followed, and entries that vanish meanwhile are skipped.
void Walk(int dir_fd, const std::string& key_prefix, std::vector<ObjectInfo>& out) {
  Fd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (own.get() < 0) return;
  DIR* dir = ::fdopendir(own.get());
  if (dir == nullptr) return;
  own.release();  // closedir closes it
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) Walk(sub.get(), key_prefix + name + "/", out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(ObjectInfo{key_prefix + name, static_cast<std::uint64_t>(st.st_size),
                               static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    }
  }
  ::closedir(dir);
}

std::string UploadName() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  char name[64];
  std::snprintf(name, sizeof(name), "upload-%016llx-%llu",
                static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return name;
}

}  // namespace

tl::expected<void, std::string> CheckObjectKey(std::string_view key) {
  if (auto valid = common::validate_path(key); !valid) return valid;
  if (key.find('\0') != std::string_view::npos) {
    return tl::make_unexpected(std::string("Path cannot contain NUL characters"));
  }
  if (key.size() > kMaxKeyBytes) {
    return tl::make_unexpected("Path is longer than " + std::to_string(kMaxKeyBytes) + " bytes");
  }
  for (const auto part : SplitKey(key)) {
    if (part.empty()) {
      return tl::make_unexpected(
          std::string("Path cannot have an empty segment (a doubled or trailing '/')"));
    }
    if (part == ".") return tl::make_unexpected(std::string("Path cannot have a '.' segment"));
    if (part.size() > NAME_MAX) {
      return tl::make_unexpected("Path segment is longer than " + std::to_string(NAME_MAX) +
                                 " bytes");
    }
  }
  return {};
}

PendingUpload::~PendingUpload() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
}

bool PendingUpload::Write(const char* data, std::size_t size) {
  if (buffer_.capacity() < kWriteBytes) buffer_.reserve(kWriteBytes);
  while (size > 0) {
    const std::size_t n = std::min(size, kWriteBytes - buffer_.size());
    buffer_.append(data, n);
    data += n;
    size -= n;
    size_ += n;
    if (buffer_.size() == kWriteBytes && !Flush()) return false;
  }
  return true;
}

bool PendingUpload::Flush() {
  const char* data = buffer_.data();
  std::size_t size = buffer_.size();
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = ErrnoText(errno);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  buffer_.clear();
  return true;
}

ObjectReader::~ObjectReader() { ::close(fd_); }

long ObjectReader::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const {
  while (true) {
    const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

tl::expected<std::unique_ptr<ObjectStore>, std::string> ObjectStore::Open(
    const fs::path& data_dir) {
  std::error_code ec;
  for (const char* sub : {"objects", "incoming"}) {
    fs::create_directories(data_dir / sub, ec);
    if (ec)
      return tl::make_unexpected("cannot create " + (data_dir / sub).string() + ": " +
                                 ec.message());
  }
  Fd objects(::open((data_dir / "objects").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (objects.get() < 0) {
    return tl::make_unexpected("cannot open " + (data_dir / "objects").string() + ": " +
                               ErrnoText(errno));
  }
  Fd incoming(::open((data_dir / "incoming").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (incoming.get() < 0) {
    return tl::make_unexpected("cannot open " + (data_dir / "incoming").string() + ": " +
                               ErrnoText(errno));
  }
  // Whatever is left in incoming/ is an upload that never completed.
  for (const auto& entry : fs::directory_iterator(data_dir / "incoming", ec)) {
    std::error_code ignored;
    if (entry.is_regular_file(ignored)) fs::remove(entry.path(), ignored);
  }
  return std::unique_ptr<ObjectStore>(new ObjectStore(objects.release(), incoming.release()));
}

ObjectStore::~ObjectStore() {
  ::close(objects_fd_);
  ::close(incoming_fd_);
}

tl::expected<std::vector<ObjectInfo>, StoreError> ObjectStore::List(
    const ListFilter& filter) const {
  std::vector<ObjectInfo> all;
  Walk(objects_fd_, "", all);
  std::vector<ObjectInfo> out;
  for (auto& object : all) {
    if (Matches(object, filter)) out.push_back(std::move(object));
  }
  std::sort(out.begin(), out.end(),
            [](const ObjectInfo& a, const ObjectInfo& b) { return a.key < b.key; });
  return out;
}

namespace {

// An existing object's directory, opened without following links, and the
// key's last part. A key whose folders are missing names no object.
struct ExistingParent {
  Fd dir;
  std::string leaf;
};

tl::expected<ExistingParent, StoreError> OpenExistingParent(int objects_fd, std::string_view key) {
  if (auto valid = CheckObjectKey(key); !valid) {
    return tl::make_unexpected(Failure(StoreError::Kind::kInvalidKey, valid.error()));
  }
  const auto parts = SplitKey(key);
  auto parent = OpenParent(objects_fd, parts, /*create=*/false);
  if (!parent) {
    if (IsMissing(parent.error())) {
      return tl::make_unexpected(Failure(StoreError::Kind::kNotFound, std::string(key)));
    }
    return tl::make_unexpected(Failure(StoreError::Kind::kIo, ErrnoText(parent.error())));
  }
  return ExistingParent{std::move(*parent), std::string(parts.back())};
}

}  // namespace

tl::expected<std::unique_ptr<ObjectReader>, StoreError> ObjectStore::OpenForRead(
    std::string_view key) const {
  auto parent = OpenExistingParent(objects_fd_, key);
  if (!parent) return tl::make_unexpected(std::move(parent.error()));
  const std::string& leaf = parent->leaf;
  // O_NONBLOCK: opening a FIFO planted in the directory must not hang.
  Fd fd(::openat(parent->dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (IsMissing(errno)) {
      return tl::make_unexpected(Failure(StoreError::Kind::kNotFound, std::string(key)));
    }
    return tl::make_unexpected(Failure(StoreError::Kind::kIo, ErrnoText(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return tl::make_unexpected(Failure(StoreError::Kind::kNotFound, std::string(key)));
  }
  return std::unique_ptr<ObjectReader>(
      new ObjectReader(fd.release(), static_cast<std::uint64_t>(st.st_size)));
}

tl::expected<std::unique_ptr<PendingUpload>, StoreError> ObjectStore::BeginUpload() {
  const std::string name = UploadName();
  const int fd =
      ::openat(incoming_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return tl::make_unexpected(Failure(StoreError::Kind::kIo, ErrnoText(errno)));
  return std::unique_ptr<PendingUpload>(new PendingUpload(incoming_fd_, fd, name));
}

tl::expected<ObjectInfo, StoreError> ObjectStore::Commit(PendingUpload& upload,
                                                         std::string_view key) {
  if (auto valid = CheckObjectKey(key); !valid) {
    return tl::make_unexpected(Failure(StoreError::Kind::kInvalidKey, valid.error()));
  }
  if (!upload.Flush()) return tl::make_unexpected(Failure(StoreError::Kind::kIo, upload.error()));
  if (::fsync(upload.fd_) != 0) {
    return tl::make_unexpected(Failure(StoreError::Kind::kIo, ErrnoText(errno)));
  }
  struct stat st {};
  if (::fstat(upload.fd_, &st) != 0) {
    return tl::make_unexpected(Failure(StoreError::Kind::kIo, ErrnoText(errno)));
  }
  const auto parts = SplitKey(key);
  const std::string leaf(parts.back());
  // A delete removes the folders it empties, possibly between this walk
  // making or finding a folder and the rename into it; both then fail with
  // ENOENT and the walk starts again. The bound only stops a livelock.
  constexpr int kMaxAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    const bool may_retry = attempt < kMaxAttempts;
    auto parent = OpenParent(objects_fd_, parts, /*create=*/true);
    if (!parent) {
      if (parent.error() == ENOENT && may_retry) continue;
      if (parent.error() == ELOOP) {
        return tl::make_unexpected(
            Failure(StoreError::Kind::kInvalidKey,
                    "Path leads through a symbolic link: " + std::string(key)));
      }
      if (parent.error() == ENOTDIR || parent.error() == EEXIST) {
        return tl::make_unexpected(
            Failure(StoreError::Kind::kConflict,
                    "an object is stored where this key needs a folder: " + std::string(key)));
      }
      return tl::make_unexpected(Failure(StoreError::Kind::kIo, ErrnoText(parent.error())));
    }
    if (::renameat(upload.dir_fd_, upload.name_.c_str(), parent->get(), leaf.c_str()) == 0) {
      upload.committed_ = true;
      // The rename is durable only once the directory that now holds it is synced.
      ::fsync(parent->get());
      return ObjectInfo{std::string(key), static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec)};
    }
    const int error = errno;
    if (error == ENOENT && may_retry) continue;
    // An empty folder holds no object, so the upload takes its name; rmdir
    // leaves a folder that holds anything. ENOENT: a delete removed it first.
    if (error == EISDIR && may_retry &&
        (::unlinkat(parent->get(), leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)) {
      continue;
    }
    if (error == EISDIR || error == ENOTEMPTY || error == EEXIST || error == ENOTDIR) {
      return tl::make_unexpected(
          Failure(StoreError::Kind::kConflict,
                  "other objects are stored under this key as a folder: " + std::string(key)));
    }
    return tl::make_unexpected(Failure(StoreError::Kind::kIo, ErrnoText(error)));
  }
}

tl::expected<void, StoreError> ObjectStore::Delete(std::string_view key) {
  auto parent = OpenExistingParent(objects_fd_, key);
  if (!parent) return tl::make_unexpected(std::move(parent.error()));
  const std::string& leaf = parent->leaf;
  struct stat st {};
  if (::fstatat(parent->dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return tl::make_unexpected(Failure(StoreError::Kind::kNotFound, std::string(key)));
  }
  if (::unlinkat(parent->dir.get(), leaf.c_str(), 0) != 0) {
    if (errno == ENOENT) {
      return tl::make_unexpected(Failure(StoreError::Kind::kNotFound, std::string(key)));
    }
    return tl::make_unexpected(Failure(StoreError::Kind::kIo, ErrnoText(errno)));
  }
  ::fsync(parent->dir.get());
  RemoveEmptyFolders(objects_fd_, SplitKey(key));
  return {};
}

ObjectStore::BulkResult ObjectStore::DeleteMany(const std::vector<std::string>& keys,
                                                const std::vector<std::string>& prefixes) {
  BulkResult result;
  for (const auto& key : keys) {
    (Delete(key) ? result.deleted_keys : result.failed_keys).push_back(key);
  }
  for (const auto& prefix : prefixes) {
    auto listed = List(ListFilter{.prefix = prefix});
    if (!listed) continue;
    for (const auto& object : *listed) {
      (Delete(object.key) ? result.deleted_keys : result.failed_keys).push_back(object.key);
    }
  }
  return result;
}

}  // namespace tarnwick::local_gateway
