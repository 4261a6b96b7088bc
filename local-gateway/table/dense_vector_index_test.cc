#include "dense_vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace tarnwick::local_gateway {
namespace {

constexpr int kDims = 37;  // not a multiple of any vector width

// Unit vectors, as the embeddings are.
std::vector<float> RandomVector(std::mt19937& random) {
  std::normal_distribution<float> value;
  std::vector<float> v(kDims);
  double norm = 0;
  for (float& x : v) {
    x = value(random);
    norm += static_cast<double>(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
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

// Vectors are kept at 8 bits per value, so scores are close to the exact
// ones, not equal: each row returned must score (exactly) within the
// tolerance of the exact k-th best, and its score must be near its exact one.
void ExpectSameRows(const ScoredRows& got, const ScoredRows& want,
                    const std::map<std::int64_t, std::vector<float>>& rows, const float* query) {
  constexpr double kTolerance = 0.02;
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    double exact = 0;
    const std::vector<float>& v = rows.at(got[i].second);
    for (int d = 0; d < kDims; ++d) exact += static_cast<double>(query[d]) * v[d];
    EXPECT_NEAR(got[i].first, exact, kTolerance) << i;
    EXPECT_GE(exact, want.back().first - kTolerance) << i;
    if (i > 0) {
      EXPECT_GE(got[i - 1].first, got[i].first) << i;
    }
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
                   BruteForce(model, query.data(), 10, nullptr), model, query.data());
    EXPECT_EQ(scored, model.size());
    std::unordered_set<std::int64_t> allowed;
    for (const auto& [row, v] : model) {
      if (row % 7 == 0) allowed.insert(row);
    }
    ExpectSameRows(snapshot->TopK(query.data(), 10, &allowed, &scored),
                   BruteForce(model, query.data(), 10, &allowed), model, query.data());
    EXPECT_EQ(scored, allowed.size());
  }
  // Compaction kept memory near the live rows: 6000 keys at most, not 18000 slots.
  EXPECT_LT(index.MemoryBytes(), std::size_t{4} * 4096 * (kDims + sizeof(float) + 8));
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

  const auto expect_rows = [&](const ScoredRows& got, const ScoredRows& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].second, want[i].second) << i;
      EXPECT_NEAR(got[i].first, want[i].first, 1e-5) << i;
    }
  };
  expect_rows(before->TopK(x.data(), 5, nullptr), {{1.0, 1}, {0.0, 2}});
  // Equal scores rank the smaller row key first.
  expect_rows(after->TopK(x.data(), 5, nullptr), {{1.0, 2}, {1.0, 3}});
  EXPECT_EQ(after->TopK(x.data(), 0, nullptr), ScoredRows{});
}

TEST(DenseVectorIndexTest, CodeDotProductsAreExactAtEveryLengthAndAtTheExtremes) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> code(-127, 127);
  for (int size = 0; size <= 100; ++size) {
    std::vector<std::int8_t> a(static_cast<std::size_t>(size)), b(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      a[i] = static_cast<std::int8_t>(code(random));
      b[i] = static_cast<std::int8_t>(code(random));
    }
    std::int32_t want = 0;
    for (std::size_t i = 0; i < a.size(); ++i) want += a[i] * b[i];
    EXPECT_EQ(DotCodes(a.data(), b.data(), size), want) << size;
  }
  // The largest pair sums, both signs: nothing saturates.
  for (const std::int8_t sign : {std::int8_t{1}, std::int8_t{-1}}) {
    const std::vector<std::int8_t> a(1024, 127), b(1024, static_cast<std::int8_t>(127 * sign));
    EXPECT_EQ(DotCodes(a.data(), b.data(), 1024), 1024 * 127 * 127 * sign);
  }
  // Quantizing keeps codes within -127..127 and gives back the values to a
  // step of the scale.
  const std::vector<float> v{-3.0f, 0.5f, 3.0f, 0.0f, -0.01f};
  const QuantizedVector q = Quantize(v.data(), static_cast<int>(v.size()));
  EXPECT_EQ(q.codes.front(), -127);
  EXPECT_EQ(q.codes[2], 127);
  const std::vector<float> back = Dequantize(q);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(back[i], v[i], q.scale / 2 + 1e-6) << i;
}

}  // namespace
}  // namespace tarnwick::local_gateway
