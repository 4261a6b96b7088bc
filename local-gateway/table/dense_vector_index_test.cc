#include "dense_vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace tarnwick::local_gateway {
namespace {

constexpr int kDims = 37;  // not a multiple of any vector width

std::vector<float> RandomVector(std::mt19937& random) {
  std::normal_distribution<float> value;
  std::vector<float> v(kDims);
  for (float& x : v) x = value(random);
  return v;
}

// Every row scored, fully sorted: what TopK must agree with.
ScoredRows BruteForce(const std::map<std::int64_t, std::vector<float>>& rows, const float* query,
                      std::size_t k, const std::unordered_set<std::int64_t>* allowed) {
  ScoredRows all;
  for (const auto& [row, v] : rows) {
    if (allowed != nullptr && allowed->count(row) == 0) continue;
    double dot = 0;
    for (int i = 0; i < kDims; ++i) dot += static_cast<double>(query[i]) * v[i];
    all.emplace_back(dot, row);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  all.resize(std::min(k, all.size()));
  return all;
}

void ExpectSameRows(const ScoredRows& got, const ScoredRows& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].second, want[i].second) << i;
    EXPECT_NEAR(got[i].first, want[i].first, 1e-3) << i;
  }
}

TEST(DenseVectorIndexTest, TopKAgreesWithAFullSortUnderChangesAndFilters) {
  std::mt19937 random(11);
  DenseVectorIndex index(kDims);
  std::map<std::int64_t, std::vector<float>> model;
  // Enough rows for several segments, then replacements and erasures enough
  // to make the index compact itself.
  for (int round = 0; round < 6; ++round) {
    DenseVectorIndex::Batch batch;
    for (int i = 0; i < 3000; ++i) {
      const std::int64_t row = std::uniform_int_distribution<std::int64_t>(1, 6000)(random);
      if (i % 5 == 0) {
        batch.Erase(row);
        model.erase(row);
      } else {
        model[row] = RandomVector(random);
        batch.Put(row, model[row].data(), kDims);
      }
    }
    index.Apply(batch);
    const auto snapshot = index.Snapshot();
    ASSERT_EQ(snapshot->size(), model.size());
    const auto query = RandomVector(random);
    std::size_t scored = 0;
    ExpectSameRows(snapshot->TopK(query.data(), 10, nullptr, &scored),
                   BruteForce(model, query.data(), 10, nullptr));
    EXPECT_EQ(scored, model.size());
    std::unordered_set<std::int64_t> allowed;
    for (const auto& [row, v] : model) {
      if (row % 7 == 0) allowed.insert(row);
    }
    ExpectSameRows(snapshot->TopK(query.data(), 10, &allowed, &scored),
                   BruteForce(model, query.data(), 10, &allowed));
    EXPECT_EQ(scored, allowed.size());
  }
  // Compaction kept memory near the live rows: 6000 keys at most, not 18000 slots.
  EXPECT_LT(index.MemoryBytes(), std::size_t{4} * 4096 * (kDims * sizeof(float) + 8));
}

TEST(DenseVectorIndexTest, ASnapshotKeepsItsRowsWhileLaterCommitsChangeThem) {
  DenseVectorIndex index(kDims);
  std::vector<float> x(kDims, 0.0f), y(kDims, 0.0f);
  x[0] = 1.0f;
  y[1] = 1.0f;
  DenseVectorIndex::Batch first;
  first.Put(1, x.data(), kDims);
  first.Put(2, y.data(), kDims);
  index.Apply(first);
  const auto before = index.Snapshot();

  DenseVectorIndex::Batch second;
  second.Erase(1);
  second.Put(2, x.data(), kDims);
  second.Put(3, x.data(), kDims);
  index.Apply(second);
  const auto after = index.Snapshot();

  EXPECT_EQ(before->TopK(x.data(), 5, nullptr), (ScoredRows{{1.0, 1}, {0.0, 2}}));
  // Equal scores rank the smaller row key first.
  EXPECT_EQ(after->TopK(x.data(), 5, nullptr), (ScoredRows{{1.0, 2}, {1.0, 3}}));
  EXPECT_EQ(after->TopK(x.data(), 0, nullptr), ScoredRows{});
}

}  // namespace
}  // namespace tarnwick::local_gateway
