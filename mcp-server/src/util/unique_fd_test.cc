#include "util/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace tarnwick::util {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesItsDescriptorExactlyOnceWhoeverEndsUpHoldingIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int read_end = fds[0];
  {
    UniqueFd first(read_end);
    UniqueFd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), read_end);
    UniqueFd third;
    third = std::move(second);
    EXPECT_TRUE(IsOpen(read_end));
  }
  EXPECT_FALSE(IsOpen(read_end));

  // reset() closes the old descriptor and keeps the new one; release() hands
  // it back unclosed.
  const int write_end = fds[1];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd held(write_end);
  held.reset(fds[0]);
  EXPECT_FALSE(IsOpen(write_end));
  EXPECT_EQ(held.release(), fds[0]);
  EXPECT_FALSE(held.valid());
  held.reset();
  EXPECT_TRUE(IsOpen(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tarnwick::util
