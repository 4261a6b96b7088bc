#include "rank_fusion.h"

#include <gtest/gtest.h>

namespace tarnwick::local_gateway {
namespace {

TEST(RankFusionTest, WeightedReciprocalRanksBestFirstCutToTopK) {
  const ScoredRows dense = {{0.9, 10}, {0.8, 20}, {0.7, 30}};
  const ScoredRows sparse = {{7.0, 30}, {6.0, 40}};
  // k = 1: row 30 gets 1/4 + 1/2, row 10 1/2, rows 20 and 40 1/3 each.
  const ScoredRows fused = FuseReciprocalRanks({{&dense, 1.0}, {&sparse, 1.0}}, 1.0, 3);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].second, 30);
  EXPECT_DOUBLE_EQ(fused[0].first, 0.75);
  EXPECT_EQ(fused[1].second, 10);
  EXPECT_DOUBLE_EQ(fused[1].first, 0.5);
  EXPECT_EQ(fused[2].second, 20);  // ties with row 40: the smaller key first

  // A light dense list lets the sparse order lead.
  const ScoredRows light = FuseReciprocalRanks({{&dense, 0.25}, {&sparse, 1.0}}, 1.0, 2);
  EXPECT_EQ(light[0].second, 30);
  EXPECT_EQ(light[1].second, 40);
  EXPECT_TRUE(FuseReciprocalRanks({{nullptr, 1.0}}, 60.0, 5).empty());
}

}  // namespace
}  // namespace tarnwick::local_gateway
