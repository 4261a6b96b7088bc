#include "dense_vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

// Full segments kept value by value must rank and score exactly as slots
// kept side by side, for queries of few values and of all of them, through
// filters, replaced and deleted rows, a compaction, and for a snapshot taken
// before its segment filled up. Three segments and a part: 4,096 slots each.
TEST(DenseVectorIndexTest, SegmentsKeptByValueScoreExactlyAsSlotsSideBySide) {
  DenseIndexOptions by_value_options;
  by_value_options.approximate_from = std::numeric_limits<std::size_t>::max();
  by_value_options.by_value = true;
  DenseVectorIndex by_value(kDims, by_value_options);
  DenseVectorIndex by_slot(kDims, DenseIndexOptions{std::numeric_limits<std::size_t>::max()});
  std::mt19937 random(11);
  const auto apply = [&](const DenseVectorIndex::Batch& batch) {
    by_value.Apply(batch);
    by_slot.Apply(batch);
  };
  // Most of a text's values are zero; so are most of a query's.
  const auto sparse_vector = [&](int nonzero) {
    std::vector<float> v(kDims, 0.0f);
    std::uniform_int_distribution<int> at(0, kDims - 1);
    std::normal_distribution<float> value;
    for (int i = 0; i < nonzero; ++i) v[at(random)] = value(random);
    return v;
  };
  const auto expect_same = [&](const char* when) {
    const auto a = by_value.Snapshot();
    const auto b = by_slot.Snapshot();
    std::unordered_set<std::int64_t> allowed;
    for (std::int64_t row = 0; row < 16000; row += 3) allowed.insert(row);
    for (int q = 0; q < 20; ++q) {
      const std::vector<float> query = q % 2 == 0 ? sparse_vector(4) : RandomVector(random);
      for (const auto* filter : {static_cast<const std::unordered_set<std::int64_t>*>(nullptr),
                                 static_cast<const std::unordered_set<std::int64_t>*>(&allowed)}) {
        std::size_t counted_a = 0, counted_b = 0;
        EXPECT_EQ(a->TopK(query.data(), 25, filter, &counted_a),
                  b->TopK(query.data(), 25, filter, &counted_b))
            << when << ", query " << q;
        EXPECT_EQ(counted_a, counted_b) << when;
      }
    }
  };

  DenseVectorIndex::Batch first;
  for (std::int64_t row = 0; row < 4000; ++row) first.Put(row, sparse_vector(12).data(), kDims);
  apply(first);
  const auto unfilled = by_value.Snapshot();
  const std::vector<float> probe = sparse_vector(3);
  const ScoredRows unfilled_answer = unfilled->TopK(probe.data(), 10, nullptr);

  DenseVectorIndex::Batch second;
  for (std::int64_t row = 4000; row < 14000; ++row)
    second.Put(row, sparse_vector(12).data(), kDims);
  for (std::int64_t row = 0; row < 14000; row += 7) second.Erase(row);
  for (std::int64_t row = 1; row < 14000; row += 11)
    second.Put(row, sparse_vector(12).data(), kDims);
  apply(second);
  expect_same("after the segments filled");
  // The snapshot from before still reads the slots it saw, side by side.
  EXPECT_EQ(unfilled->TopK(probe.data(), 10, nullptr), unfilled_answer);

  DenseVectorIndex::Batch third;
  for (std::int64_t row = 0; row < 14000; ++row) {
    if (row % 5 != 0) third.Erase(row);
  }
  apply(third);  // most slots dead: the live ones move to new segments
  expect_same("after a compaction");
  DenseVectorIndex::Batch fourth;
  for (std::int64_t row = 20000; row < 29000; ++row)
    fourth.Put(row, sparse_vector(12).data(), kDims);
  apply(fourth);
  expect_same("after the compacted rows filled segments again");
  EXPECT_LT(by_value.MemoryBytes(), by_slot.MemoryBytes() + 4096);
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

// The approximate path, with the threshold lowered so that a few thousand
// rows reach it, and a search narrow enough that the graph, not a search
// wide enough to visit every row, makes the recall; a cheaper graph where its
// quality is not what is tested.
DenseIndexOptions Approximate(std::size_t from, std::size_t build_breadth = 100) {
  DenseIndexOptions options;
  options.approximate_from = from;
  options.search_breadth = 100;
  options.build_breadth = build_breadth;
  options.graph_links = build_breadth < 100 ? 8 : 16;
  return options;
}

// Share of the exact top k that the approximate top k found.
double Recall(const ScoredRows& got, const ScoredRows& want) {
  std::unordered_set<std::int64_t> rows;
  for (const auto& [score, row] : want) rows.insert(row);
  std::size_t found = 0;
  for (const auto& [score, row] : got) found += rows.count(row);
  return want.empty() ? 1.0 : static_cast<double>(found) / static_cast<double>(want.size());
}

TEST(DenseVectorIndexTest, TheGraphFindsWhatTheExactScanFindsWithAndWithoutFilters) {
  std::mt19937 random(3);
  DenseVectorIndex index(kDims, Approximate(1000));
  std::map<std::int64_t, std::vector<float>> model;
  DenseVectorIndex::Batch batch;
  for (std::int64_t row = 1; row <= 3000; ++row) {
    model[row] = RandomVector(random);
    batch.Put(row, model[row].data(), kDims);
  }
  index.Apply(batch);
  index.AwaitGraph();
  const auto snapshot = index.Snapshot();
  ASSERT_EQ(snapshot->GraphSlots(), 3000u);

  std::unordered_set<std::int64_t> half;
  std::unordered_set<std::int64_t> few;  // selective: searched exactly
  for (std::int64_t row = 1; row <= 3000; ++row) {
    if (row % 2 == 0) half.insert(row);
    if (row % 300 == 0) few.insert(row);
  }
  struct Case {
    const char* name;
    const std::unordered_set<std::int64_t>* allowed;
    double min_recall;
  };
  for (const Case& c : {Case{"no filter", nullptr, 0.95}, Case{"broad filter", &half, 0.95},
                        Case{"selective filter", &few, 1.0}}) {
    double recall = 0;
    constexpr int kQueries = 50;
    for (int q = 0; q < kQueries; ++q) {
      const auto query = RandomVector(random);
      std::size_t scored = 0;
      std::size_t exact_scored = 0;
      const ScoredRows got = snapshot->TopK(query.data(), 10, c.allowed, &scored);
      const ScoredRows want = snapshot->ExactTopK(query.data(), 10, c.allowed, &exact_scored);
      ASSERT_EQ(got.size(), want.size()) << c.name;
      EXPECT_EQ(scored, exact_scored) << c.name;
      for (const auto& [score, row] : got) {
        if (c.allowed != nullptr) {
          EXPECT_EQ(c.allowed->count(row), 1u) << c.name << " " << row;
        }
      }
      // Rows found by both score the same, best first.
      for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i - 1].first, got[i].first);
      recall += Recall(got, want);
    }
    EXPECT_GE(recall / kQueries, c.min_recall) << c.name;
  }
}

// A row's own vector as the query: if the row is visible it is found first;
// a row that is gone, or whose vector was replaced, is not found by its old one.
void ExpectSeesExactly(const DenseVectorSnapshot& snapshot,
                       const std::map<std::int64_t, std::vector<float>>& model,
                       const std::map<std::int64_t, std::vector<float>>& gone) {
  ASSERT_EQ(snapshot.size(), model.size());
  for (const auto& [row, v] : model) {
    if (row % 37 != 0) continue;
    const ScoredRows got = snapshot.TopK(v.data(), 3, nullptr);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().second, row);
    EXPECT_NEAR(got.front().first, 1.0, 0.02) << row;
  }
  for (const auto& [row, v] : gone) {
    for (const auto& [score, found] : snapshot.TopK(v.data(), 10, nullptr)) {
      if (found == row) {
        EXPECT_LT(score, 0.9) << "row " << row << " seen with its old vector";
      }
    }
  }
}

TEST(DenseVectorIndexTest, ApproximateSearchesSeeExactlyTheCommittedRows) {
  std::mt19937 random(8);
  DenseVectorIndex index(kDims, Approximate(500, 24));
  std::map<std::int64_t, std::vector<float>> model;
  std::map<std::int64_t, std::vector<float>> gone;  // rows erased or replaced, old vectors
  const auto put = [&](DenseVectorIndex::Batch& batch, std::int64_t row) {
    if (const auto old = model.find(row); old != model.end()) gone[row] = old->second;
    model[row] = RandomVector(random);
    batch.Put(row, model[row].data(), kDims);
  };
  const auto erase = [&](DenseVectorIndex::Batch& batch, std::int64_t row) {
    gone[row] = model.at(row);
    model.erase(row);
    batch.Erase(row);
  };
  DenseVectorIndex::Batch first;
  for (std::int64_t row = 1; row <= 6000; ++row) put(first, row);
  index.Apply(first);
  index.AwaitGraph();
  const auto built = index.Snapshot();
  ASSERT_EQ(built->GraphSlots(), 6000u);
  const std::map<std::int64_t, std::vector<float>> built_model = model;

  // Updates, deletes and inserts: searched at once, before the graph holds
  // them (the newest slots are scanned exactly), then after.
  DenseVectorIndex::Batch changes;
  for (std::int64_t row = 1; row <= 6000; row += 3) put(changes, row);
  for (std::int64_t row = 2; row <= 6000; row += 10) erase(changes, row);
  for (std::int64_t row = 6001; row <= 6500; ++row) put(changes, row);
  index.Apply(changes);
  ExpectSeesExactly(*index.Snapshot(), model, gone);
  index.AwaitGraph();
  ASSERT_EQ(index.Snapshot()->GraphSlots(), 6000u + 2000u + 500u);
  ExpectSeesExactly(*index.Snapshot(), model, gone);
  // The snapshot taken before keeps its rows, though the graph now holds newer slots.
  ExpectSeesExactly(*built, built_model, {});

  // Erasing most rows compacts the slots; the graph is built again over the
  // new numbering, and searches stay exact meanwhile.
  DenseVectorIndex::Batch most;
  for (std::int64_t row = 1; row <= 5500; ++row) {
    if (model.count(row) != 0) erase(most, row);
  }
  index.Apply(most);
  ExpectSeesExactly(*index.Snapshot(), model, gone);
  index.AwaitGraph();
  EXPECT_EQ(index.Snapshot()->GraphSlots(), model.size());
  ExpectSeesExactly(*index.Snapshot(), model, gone);
}

}  // namespace
}  // namespace tarnwick::local_gateway
