// DataDirLock: one gateway process's claim on its data directory, an
// exclusive flock on DATA_DIR/gateway.lock held until the lock is destroyed.
//
// A gateway takes it before it touches anything else in the directory: a
// second gateway that got past this point would clear the first one's uploads
// in flight from incoming/ and write the same table database.
//
// The lock file stays when the lock is released: removing it would let a
// starting gateway lock the old file while another creates and locks a new
// one. The kernel drops the flock when the process ends, however it ends.
//
// Threading: not shared between threads; the holder keeps it for its life.
// Ownership: holds the lock file's descriptor.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>

namespace tarnwick::local_gateway {

class DataDirLock {
 public:
  // Locks `data_dir`, which must exist. Fails, without waiting, when another
  // process holds the lock; the text says so and names that process.
  static tl::expected<DataDirLock, std::string> Acquire(const std::filesystem::path& data_dir);

  ~DataDirLock();
  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  static constexpr char kFileName[] = "gateway.lock";

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace tarnwick::local_gateway
