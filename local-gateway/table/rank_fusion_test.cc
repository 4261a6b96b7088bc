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
  // Ties with row 40; 0.8 / 0.9 of the dense best against 6 / 7 of the sparse one.
  EXPECT_EQ(fused[2].second, 20);

  // A light dense list lets the sparse order lead.
  const ScoredRows light = FuseReciprocalRanks({{&dense, 0.25}, {&sparse, 1.0}}, 1.0, 2);
  EXPECT_EQ(light[0].second, 30);
  EXPECT_EQ(light[1].second, 40);
  EXPECT_TRUE(FuseReciprocalRanks({{nullptr, 1.0}}, 60.0, 5).empty());
}

TEST(RankFusionTest, EqualRanksGoToTheRowNearerEachListsBest) {
  // Rows 1 and 2 are first and second in opposite lists: the same reciprocal
  // ranks. Row 2 is a close second in the sparse list, row 1 a distant one in
  // the dense list, so row 2 leads although its key is larger.
  const ScoredRows dense = {{0.9, 2}, {0.3, 1}};
  const ScoredRows sparse = {{10.0, 1}, {9.5, 2}};
  const ScoredRows fused = FuseReciprocalRanks({{&dense, 1.0}, {&sparse, 1.0}}, 60.0, 2);
  ASSERT_EQ(fused.size(), 2u);
  EXPECT_EQ(fused[0].second, 2);
  EXPECT_EQ(fused[1].second, 1);
  EXPECT_DOUBLE_EQ(fused[0].first, fused[1].first);

  // Scores that give no margin (none positive) leave the smaller key first.
  const ScoredRows negative = {{-0.1, 2}, {-0.2, 1}};
  const ScoredRows reversed = {{-1.0, 1}, {-3.0, 2}};
  const ScoredRows by_key = FuseReciprocalRanks({{&negative, 1.0}, {&reversed, 1.0}}, 60.0, 2);
  EXPECT_EQ(by_key[0].second, 1);
}

}  // namespace
}  // namespace tarnwick::local_gateway
