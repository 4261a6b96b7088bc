// UniqueFd owns one file descriptor and closes it exactly once: when it goes
// away, when reset() gives it another one, or never, once release() has handed
// it back to the caller. Movable, not copyable. Not thread-safe: one owner at a
// time, like the descriptor it holds.
#pragma once

#include <unistd.h>

#include <utility>

namespace tarnwick::util {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd`; -1 (or any negative value) means none.
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; the caller closes what is returned.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead. The result of
  // close() is not reported; use release() where it matters.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tarnwick::util
