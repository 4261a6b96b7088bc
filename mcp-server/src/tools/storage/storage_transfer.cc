#include "tools/storage/storage_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

#include "util/text.h"

namespace tarnwick::tools {

namespace {

constexpr std::string_view kWriteFailed = "Failed to write downloaded file: ";

std::string WriteFailure(int error_number) {
  return std::string(kWriteFailed) + OsErrorText(error_number);
}

std::string TempLeafName() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, ".tarnwick-download-%016llx-%llu.part",
                static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return buffer;
}

}  // namespace

tl::expected<std::shared_ptr<DownloadFile>, std::string> DownloadFile::Create(
    const OutputTarget& target, std::string_view filename) {
  if (target.names_directory) return tl::make_unexpected(WriteFailure(EISDIR));
  std::shared_ptr<DownloadFile> file(new DownloadFile());
  file->leaf_ = target.leaf;

  file->dir_fd_.reset(
      ::open(target.canonical_parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!file->dir_fd_.valid()) return tl::make_unexpected(WriteFailure(errno));
  // The parent was checked by name; a directory swapped for a link since then
  // would put the file elsewhere, so check what was actually opened.
  const auto opened = DescriptorPath(file->dir_fd_.get());
  if (!opened || !IsWithinDir(*opened, target.canonical_temp_dir)) {
    return tl::make_unexpected(std::string(kUnsafePathPrefix) + std::string(filename));
  }

  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = TempLeafName();
    const int fd = ::openat(file->dir_fd_.get(), name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      file->fd_.reset(fd);
      file->temp_name_ = std::move(name);
      return file;
    }
    if (errno != EEXIST) return tl::make_unexpected(WriteFailure(errno));
  }
  return tl::make_unexpected(WriteFailure(EEXIST));
}

DownloadFile::~DownloadFile() {
  std::lock_guard lock(mu_);
  AbandonLocked();
}

bool DownloadFile::Write(std::string_view chunk) {
  std::lock_guard lock(mu_);
  if (!fd_.valid() || done_ || write_error_ != 0) return false;
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_error_ = errno;
      return false;
    }
    chunk.remove_prefix(static_cast<std::size_t>(n));
    bytes_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

int DownloadFile::write_error() const {
  std::lock_guard lock(mu_);
  return write_error_;
}

std::uint64_t DownloadFile::bytes_written() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

tl::expected<void, std::string> DownloadFile::Commit() {
  std::lock_guard lock(mu_);
  if (!fd_.valid() || done_) return tl::make_unexpected(OsErrorText(EBADF));
  if (write_error_ != 0) {
    const int error = write_error_;
    AbandonLocked();
    return tl::make_unexpected(OsErrorText(error));
  }
  // A replaced regular file keeps its permission bits, as an in-place
  // overwrite would have.
  struct stat previous {};
  if (::fstatat(dir_fd_.get(), leaf_.c_str(), &previous, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(previous.st_mode)) {
    (void)::fchmod(fd_.get(), previous.st_mode & 07777);
  }
  // Without the flush a crash soon after the rename could leave an empty file
  // where the earlier one used to be.
  // close() is called by hand for its result; after a failed fsync the
  // abandon below closes the descriptor.
  if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) {
    const int error = errno;
    AbandonLocked();
    return tl::make_unexpected(OsErrorText(error));
  }
  if (::renameat(dir_fd_.get(), temp_name_.c_str(), dir_fd_.get(), leaf_.c_str()) != 0) {
    const int error = errno;
    AbandonLocked();
    return tl::make_unexpected(OsErrorText(error));
  }
  done_ = true;
  return {};
}

void DownloadFile::Abandon() {
  std::lock_guard lock(mu_);
  AbandonLocked();
}

void DownloadFile::AbandonLocked() {
  if (done_) return;
  done_ = true;
  fd_.reset();
  if (dir_fd_.valid() && !temp_name_.empty()) ::unlinkat(dir_fd_.get(), temp_name_.c_str(), 0);
}

tl::expected<UploadSource, std::string> OpenUploadSource(const InputSource& source,
                                                         std::string_view filename) {
  // O_NONBLOCK: opening a FIFO without a writer (or some devices) would
  // otherwise wait forever. The canonical path has no link left in it, so
  // O_NOFOLLOW only refuses one swapped in since the check.
  util::UniqueFd fd(::open(source.canonical_path.c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return tl::make_unexpected("Failed to open temp file: " + OsErrorText(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    return tl::make_unexpected("Failed to read temp file metadata: " + OsErrorText(error));
  }
  if (!S_ISREG(info.st_mode)) {
    return tl::make_unexpected(std::string(kFileNotFoundPrefix) + std::string(filename));
  }
  const auto opened = DescriptorPath(fd.get());
  if (!opened || !IsWithinDir(*opened, source.canonical_temp_dir)) {
    return tl::make_unexpected(std::string(kUnsafePathPrefix) + std::string(filename));
  }
  // Regular files never block, but the streaming reads should see plain
  // blocking semantics all the same.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) {
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }

  UploadSource out;
  out.fd = std::move(fd);
  out.size = static_cast<std::uint64_t>(info.st_size);
  const std::string leaf = std::filesystem::path(source.canonical_path).filename().string();
  out.file_name = !leaf.empty() && util::IsValidUtf8(leaf) ? leaf : "file";
  out.content_type = std::string(guess_content_type(source.canonical_path));
  return out;
}

}  // namespace tarnwick::tools
