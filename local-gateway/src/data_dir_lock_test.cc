#include "data_dir_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "scoped_temp_dir.h"

namespace tarnwick::local_gateway {
namespace {

using ::testing::HasSubstr;

// flock locks belong to an open file, so a second Acquire in this process
// meets the first one's lock as another gateway's would.
TEST(DataDirLockTest, OneHolderAtATimeUntilItIsDropped) {
  testing::ScopedTempDir dir("data-dir-lock");
  std::optional<DataDirLock> first;
  {
    auto lock = DataDirLock::Acquire(dir.path());
    ASSERT_TRUE(lock) << lock.error();
    first.emplace(std::move(*lock));
  }

  const auto second = DataDirLock::Acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the data directory " + dir.path().string() +
                                " is in use by another gateway (process " +
                                std::to_string(::getpid()) +
                                "); stop it or choose another --data-dir");

  // A moved-from lock releases nothing; only the last holder's end does.
  DataDirLock moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(DataDirLock::Acquire(dir.path()));
  { [[maybe_unused]] DataDirLock gone = std::move(moved); }
  EXPECT_TRUE(DataDirLock::Acquire(dir.path()));
}

TEST(DataDirLockTest, ADirectoryThatCannotHoldTheLockFileIsReported) {
  testing::ScopedTempDir dir("data-dir-lock");
  const auto lock = DataDirLock::Acquire(dir.path() / "missing");
  ASSERT_FALSE(lock);
  EXPECT_THAT(lock.error(),
              HasSubstr("cannot open " + (dir.path() / "missing" / "gateway.lock").string() +
                        ": No such file or directory"));
}

}  // namespace
}  // namespace tarnwick::local_gateway
