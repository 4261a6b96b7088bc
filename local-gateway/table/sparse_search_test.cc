#include "sparse_search.h"

#include <gtest/gtest.h>

#include <random>

#include "analyzer_tokenizer.h"
#include "bm25_function.h"

namespace tarnwick::local_gateway {
namespace {

// Words with a skewed frequency: the first few are in nearly every row, so
// the split into rare and common terms is taken often.
class SparseSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_EQ(RegisterAnalyzerTokenizer(db_), "");
    ASSERT_EQ(RegisterBm25Function(db_), "");
    ASSERT_EQ(
        sqlite3_exec(db_,
                     "CREATE VIRTUAL TABLE f USING fts5(body, tokenize = 'tarnwick_analyzer');"
                     "CREATE VIRTUAL TABLE temp.v USING fts5vocab(main, f, 'row');"
                     "BEGIN",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    std::mt19937 random(5);
    for (int i = 0; i < 200; ++i)
      words_.push_back(std::string("w").append(std::to_string(i)) + 'x');
    std::uniform_real_distribution<double> u(0.0, std::log(200.0));
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO f(rowid, body) VALUES(?, ?)", -1, &insert, nullptr);
    for (int row = 1; row <= 600; ++row) {
      std::string text;
      const int length = 5 + row % 30;
      for (int w = 0; w < length; ++w) text += Word(random) + " ";
      sqlite3_reset(insert);
      sqlite3_bind_int(insert, 1, row);
      sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(db_); }

  std::string Word(std::mt19937& random) {
    std::uniform_real_distribution<double> u(0.0, std::log(static_cast<double>(words_.size())));
    const auto rank = static_cast<std::size_t>(std::exp(u(random))) - 1;
    return words_[std::min(rank, words_.size() - 1)];
  }

  sqlite3* db_ = nullptr;
  std::vector<std::string> words_;
};

TEST_F(SparseSearchTest, SkippingRowsOfCommonTermsOnlyGivesTheRowsAndScoresOfScoringAll) {
  std::mt19937 random(9);
  std::unordered_set<std::int64_t> even;
  for (std::int64_t row = 2; row <= 600; row += 2) even.insert(row);
  int split_paid = 0;
  for (int q = 0; q < 300; ++q) {
    const std::string text = Word(random) + " " + Word(random) + " the " + Word(random);
    SparseQuery query;
    query.fts_table = "f";
    query.text = text;
    query.depth = 1 + q % 10;
    query.k1 = q % 7 == 0 ? 0.0 : 1.2;
    query.allowed = q % 3 == 0 ? &even : nullptr;
    SparseAnswer split, all;
    // Frequencies looked up or counted: the same split.
    // Not assigned from a literal: g++ 12 at -O3 warns falsely (-Wrestrict) on that form.
    query.vocabulary_table = std::string(q % 2 == 0 ? 1 : 0, 'v');
    ASSERT_EQ(SearchSparse(db_, query, &split), "");
    query.common_fraction = 0.0;
    ASSERT_EQ(SearchSparse(db_, query, &all), "");
    ASSERT_EQ(split.total, all.total) << text;
    ASSERT_EQ(split.rows.size(), all.rows.size()) << text;
    for (std::size_t i = 0; i < all.rows.size(); ++i) {
      EXPECT_EQ(split.rows[i].second, all.rows[i].second) << text << " at " << i;
      EXPECT_NEAR(split.rows[i].first, all.rows[i].first, 1e-12) << text << " at " << i;
    }
    EXPECT_EQ(all.scored, all.total);
    if (split.scored < split.total) ++split_paid;
  }
  EXPECT_GT(split_paid, 50);  // the comparison covered queries where rows were skipped
}

TEST_F(SparseSearchTest, QueryWithoutTermsMatchesNothing) {
  SparseQuery query;
  query.fts_table = "f";
  for (const char* text : {"", "  ?! ", "the of and"}) {
    query.text = text;
    SparseAnswer answer;
    ASSERT_EQ(SearchSparse(db_, query, &answer), "");
    EXPECT_TRUE(answer.rows.empty()) << text;
    EXPECT_EQ(answer.total, 0u) << text;
  }
  query.text = "w1x";
  query.fts_table = "missing";
  SparseAnswer answer;
  EXPECT_NE(SearchSparse(db_, query, &answer), "");
}

}  // namespace
}  // namespace tarnwick::local_gateway
