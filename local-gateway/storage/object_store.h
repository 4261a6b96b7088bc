// ObjectStore: the STORAGE endpoint's objects, kept as regular files under
// DATA_DIR/objects, one file per key ("a/b.txt" is objects/a/b.txt).
//
// Every key passes the shared path rule and this store's own rules before it
// names a file, and every path is walked one directory at a time without
// following symbolic links, so nothing outside the objects directory is ever
// read or written, whatever links the directory holds. Uploads are written to
// a temporary file under DATA_DIR/incoming and renamed into place once the
// whole body has arrived and reached the disk; an upload that does not finish
// leaves neither an object nor a stray file.
//
// Threading: all methods may be called from any thread at once. Readers see
// an object whole or not at all; the last of two uploads to one key wins.
// Ownership: the store holds open descriptors of its two directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

namespace tarnwick::local_gateway {

struct StoreError {
  enum class Kind { kInvalidKey, kNotFound, kConflict, kIo };
  Kind kind = Kind::kIo;
  std::string message;
};

struct ObjectInfo {
  std::string key;
  std::uint64_t size = 0;
  std::int64_t modified_unix_seconds = 0;
};

struct ListFilter {
  std::string prefix;                    // plain key prefix; empty: every key
  std::optional<std::string> extension;  // of the key's last component, any case
  std::optional<std::string> name_part;  // substring of the last component, any case
};

// The rules a key must meet: the shared path rule, no NUL byte, and a form a
// file can carry faithfully (no empty or "." component, no component longer
// than a file name may be). Returns the reason it breaks one.
tl::expected<void, std::string> CheckObjectKey(std::string_view key);

// A file being uploaded. Removed on destruction unless committed.
class PendingUpload {
 public:
  ~PendingUpload();
  PendingUpload(const PendingUpload&) = delete;
  PendingUpload& operator=(const PendingUpload&) = delete;

  // Appends bytes; false (with errno's text in error()) when the write fails.
  // Bytes are gathered into writes of kWriteBytes: the HTTP layer hands them
  // over a few KiB at a time.
  bool Write(const char* data, std::size_t size);
  static constexpr std::size_t kWriteBytes = std::size_t{1} << 20;
  std::uint64_t size() const { return size_; }
  const std::string& error() const { return error_; }

 private:
  friend class ObjectStore;
  PendingUpload(int dir_fd, int fd, std::string name)
      : dir_fd_(dir_fd), fd_(fd), name_(std::move(name)) {}
  bool Flush();

  int dir_fd_;  // borrowed from the store
  int fd_;
  std::string name_;
  std::uint64_t size_ = 0;
  std::string buffer_;
  std::string error_;
  bool committed_ = false;
};

// An object opened for reading; the descriptor is closed on destruction.
class ObjectReader {
 public:
  ~ObjectReader();
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  std::uint64_t size() const { return size_; }
  // Reads up to `size` bytes at `offset`; the count read, or -1.
  long ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const;

 private:
  friend class ObjectStore;
  ObjectReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

class ObjectStore {
 public:
  // Creates DATA_DIR/objects and DATA_DIR/incoming when missing and removes
  // leftovers of uploads that an earlier run did not finish.
  static tl::expected<std::unique_ptr<ObjectStore>, std::string> Open(
      const std::filesystem::path& data_dir);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  // Objects matching the filter, sorted by key.
  tl::expected<std::vector<ObjectInfo>, StoreError> List(const ListFilter& filter) const;
  tl::expected<std::unique_ptr<ObjectReader>, StoreError> OpenForRead(std::string_view key) const;

  tl::expected<std::unique_ptr<PendingUpload>, StoreError> BeginUpload();
  // Syncs the file, renames it to the key's place (replacing an object or an
  // empty folder there) and syncs the directory, so the object survives a
  // crash once this returns.
  tl::expected<ObjectInfo, StoreError> Commit(PendingUpload& upload, std::string_view key);

  // Also removes the folders the key leaves empty, so their names are free
  // for objects; objects/ itself stays.
  tl::expected<void, StoreError> Delete(std::string_view key);

  struct BulkResult {
    std::vector<std::string> deleted_keys;
    std::vector<std::string> failed_keys;
  };
  // Deletes each key (one that does not exist is failed) and every object
  // whose key starts with one of the prefixes. Keys and prefixes must have
  // been checked by the caller.
  BulkResult DeleteMany(const std::vector<std::string>& keys,
                        const std::vector<std::string>& prefixes);

 private:
  ObjectStore(int objects_fd, int incoming_fd)
      : objects_fd_(objects_fd), incoming_fd_(incoming_fd) {}

  const int objects_fd_;
  const int incoming_fd_;
};

}  // namespace tarnwick::local_gateway
