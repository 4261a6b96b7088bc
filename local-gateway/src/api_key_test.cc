#include "api_key.h"

#include <gtest/gtest.h>

namespace tarnwick::local_gateway {
namespace {

TEST(KeyMatchesTest, OnlyTheExactKeyMatches) {
  EXPECT_TRUE(KeyMatches("secret-key", "secret-key"));
  EXPECT_FALSE(KeyMatches("secret-key", "secret-kez"));
  EXPECT_FALSE(KeyMatches("secret-key", "secret-key-and-more"));  // a longer key holding it
  EXPECT_FALSE(KeyMatches("secret-key", "secret"));               // a prefix of it
  EXPECT_FALSE(KeyMatches("secret-key", ""));
  EXPECT_FALSE(KeyMatches("", ""));  // an empty key never authenticates
}

}  // namespace
}  // namespace tarnwick::local_gateway
