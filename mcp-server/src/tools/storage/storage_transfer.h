// The local side of the two transfers.
//
// DownloadFile receives a downloaded body into a private temporary file made
// exclusively (never through a link) in the target's directory, and only
// Commit puts it in place, by renaming it over the target name. Until then
// any earlier file of that name is untouched; a download that is abandoned
// (broken transfer, error status, full disk, cancellation) removes its
// temporary file. Threading: every member does blocking work and belongs on
// the blocking pool (Write runs there as the HTTP client's blocking sink
// while the owning call waits). A mutex orders them, so a late Write after
// the file was abandoned is refused rather than racing.
//
// OpenUploadSource opens an upload's source once, without blocking on FIFOs
// or devices, and takes its kind and size from the open descriptor, so the
// file that was checked is the file that is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "tools/storage/storage_paths.h"
#include "util/unique_fd.h"

namespace tarnwick::tools {

class DownloadFile {
 public:
  // Opens the target's directory, checks that the opened directory still lies
  // inside the temp directory, and creates the temporary file in it. Errors
  // are whole tool messages. `filename` is the name as the agent gave it.
  static tl::expected<std::shared_ptr<DownloadFile>, std::string> Create(const OutputTarget& target,
                                                                         std::string_view filename);
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // Appends a chunk. False when the write fails (the error is kept) or the
  // file is no longer open.
  bool Write(std::string_view chunk);
  // The errno of the first failed write, 0 when none failed.
  int write_error() const;
  std::uint64_t bytes_written() const;

  // Flushes the data to disk and renames the temporary file over the target
  // name, keeping the permission bits of a regular file it replaces. On
  // failure the temporary file is removed; the error is the OS error text.
  tl::expected<void, std::string> Commit();
  // Closes and removes the temporary file (also done by the destructor).
  void Abandon();

 private:
  DownloadFile() = default;
  void AbandonLocked();

  mutable std::mutex mu_;
  util::UniqueFd dir_fd_;
  util::UniqueFd fd_;
  std::string temp_name_;  // inside the directory of dir_fd_
  std::string leaf_;
  std::uint64_t bytes_ = 0;
  int write_error_ = 0;
  bool done_ = false;
};

struct UploadSource {
  util::UniqueFd fd;  // release() it to hand it to the HTTP client
  std::uint64_t size = 0;
  std::string file_name;     // last component of the canonical path, or "file"
  std::string content_type;  // guess_content_type of the canonical path
};

// Errors are whole tool messages: "Failed to open temp file: {}", "Failed to
// read temp file metadata: {}", "파일을 찾을 수 없습니다: {}" for anything but
// a regular file, or the unsafe-path message when the opened file turns out to
// lie outside the temp directory. `filename` is the trimmed name as given.
tl::expected<UploadSource, std::string> OpenUploadSource(const InputSource& source,
                                                         std::string_view filename);

}  // namespace tarnwick::tools
