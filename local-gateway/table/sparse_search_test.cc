#include "sparse_search.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "analyzer_tokenizer.h"
#include "bm25_function.h"
#include "sparse_posting_index.h"
#include "text_analysis.h"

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
      // A frequency past what a posting holds in its byte.
      if (row == 77) text += Repeat("w3x ", 300);
      texts_[row] = text;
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

  static std::string Repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
  }

  // The row's text replaces its old one (nullopt: the row goes), in the
  // full-text table and in `batch` alike.
  void Change(std::int64_t row, const std::optional<std::string>& text,
              SparsePostingIndex::Batch* batch) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "DELETE FROM f WHERE rowid = ?", -1, &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(stmt, 1, row);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    if (!text) {
      texts_.erase(row);
      batch->Erase(row);
      return;
    }
    ASSERT_EQ(
        sqlite3_prepare_v2(db_, "INSERT INTO f(rowid, body) VALUES(?, ?)", -1, &stmt, nullptr),
        SQLITE_OK);
    sqlite3_bind_int64(stmt, 1, row);
    sqlite3_bind_text(stmt, 2, text->c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    texts_[row] = *text;
    batch->Put(row, AnalyzeToTerms(*text));
  }

  std::string Text(std::mt19937& random) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 40);
    for (int w = 0; w < length; ++w) text += Word(random) + " ";
    return text;
  }

  sqlite3* db_ = nullptr;
  std::vector<std::string> words_;
  std::map<std::int64_t, std::string> texts_;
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

// Rows, scores and totals of the in-memory postings against scoring every
// row of the full-text table, over many k1, b, depths and filters.
void ExpectSameAnswers(sqlite3* db, const SparsePostingSnapshot& postings,
                       const std::vector<std::string>& texts, int* pruned) {
  std::unordered_set<std::int64_t> some;
  for (std::int64_t row = 1; row <= 700; row += 3) some.insert(row);
  const std::unordered_set<std::int64_t> none;
  const double k1s[] = {0.0, 0.5, 1.2, 3.0};
  const double bs[] = {0.0, 0.3, 0.75, 1.0};
  const std::size_t depths[] = {1, 3, 10, 40};
  for (std::size_t q = 0; q < texts.size(); ++q) {
    SparseQuery query;
    query.fts_table = "f";
    query.text = texts[q];
    query.k1 = k1s[q % 4];
    query.b = bs[(q / 4) % 4];
    query.depth = depths[(q / 16) % 4];
    query.allowed = q % 5 == 1 ? &some : q % 11 == 2 ? &none : nullptr;
    query.common_fraction = 0.0;
    SparseAnswer table, memory;
    ASSERT_EQ(SearchSparse(db, query, &table), "");
    query.postings = &postings;
    ASSERT_EQ(SearchSparse(db, query, &memory), "");
    SCOPED_TRACE(texts[q] + " k1 " + std::to_string(query.k1) + " b " + std::to_string(query.b) +
                 " depth " + std::to_string(query.depth));
    ASSERT_EQ(memory.total, table.total);
    ASSERT_EQ(memory.rows.size(), table.rows.size());
    for (std::size_t i = 0; i < table.rows.size(); ++i) {
      EXPECT_EQ(memory.rows[i].second, table.rows[i].second) << "at " << i;
      EXPECT_NEAR(memory.rows[i].first, table.rows[i].first, 1e-9) << "at " << i;
    }
    if (memory.scored < memory.total) ++*pruned;
  }
}

TEST_F(SparseSearchTest, PostingsInMemoryGiveTheTableRowsScoresAndTotalsThroughChanges) {
  std::mt19937 random(11);
  std::vector<std::string> queries;
  for (int q = 0; q < 256; ++q) {
    std::string text = Word(random) + " " + Word(random) + " " + Word(random);
    if (q % 8 == 0) text += " w3x";   // the row with a large frequency
    if (q % 9 == 0) text += " zzzx";  // a term no row holds
    queries.push_back(text);
  }
  // Lists of many blocks; the rows' lengths vary widely, and so do the bounds
  // of their blocks.
  ASSERT_EQ(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  SparsePostingIndex::Batch unused;
  for (std::int64_t row = 1001; row <= 4000; ++row) Change(row, Text(random), &unused);
  ASSERT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  SparsePostingIndex index;
  {
    // Rows come in batches of growing size, so that segments merge.
    SparsePostingIndex::Batch batch;
    std::size_t part = 1;
    for (const auto& [row, text] : texts_) {
      batch.Put(row, AnalyzeToTerms(text));
      if (batch.size() == part) {
        index.Apply(batch);
        batch = {};
        part *= 2;
      }
    }
    index.Apply(batch);
  }
  int pruned = 0;
  ExpectSameAnswers(db_, *index.Snapshot(), queries, &pruned);
  EXPECT_GT(pruned, 100);  // the comparison covered rows skipped unscored

  // A reader's snapshot keeps answering as of its time, whatever comes after.
  const std::shared_ptr<const SparsePostingSnapshot> before = index.Snapshot();
  std::vector<SparsePostingSnapshot::Result> was;
  for (const std::string& text : queries) {
    std::vector<std::string> terms;
    for (const QueryTerm& term : AnalyzedQueryTerms(text, 100)) terms.push_back(term.term);
    was.push_back(before->Search(terms, 1.2, 0.75, 5, nullptr));
  }

  // Updates, inserts and deletes, in small and large batches; rows updated
  // twice and more than half the slots dead, so that everything is merged
  // and renumbered once.
  ASSERT_EQ(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int round = 0; round < 4; ++round) {
    SparsePostingIndex::Batch batch;
    for (std::int64_t row = 1; row <= 700; ++row) {
      const bool present = texts_.count(row) != 0;
      if (round < 2 || row % 4 == round) {
        if (row % 13 == round && present) {
          Change(row, std::nullopt, &batch);
        } else if (present || row > 600) {
          Change(row, Text(random), &batch);
        }
      }
      if (row % 97 == 0) {
        index.Apply(batch);
        batch = {};
      }
    }
    index.Apply(batch);
    ExpectSameAnswers(db_, *index.Snapshot(),
                      std::vector<std::string>(queries.begin(), queries.begin() + 64), &pruned);
  }
  ASSERT_EQ(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  ExpectSameAnswers(db_, *index.Snapshot(), queries, &pruned);

  for (std::size_t q = 0; q < queries.size(); ++q) {
    std::vector<std::string> terms;
    for (const QueryTerm& term : AnalyzedQueryTerms(queries[q], 100)) terms.push_back(term.term);
    const SparsePostingSnapshot::Result now = before->Search(terms, 1.2, 0.75, 5, nullptr);
    EXPECT_EQ(now.total, was[q].total) << queries[q];
    EXPECT_EQ(now.rows, was[q].rows) << queries[q];
  }
  // Every row erased: nothing is found.
  SparsePostingIndex::Batch all;
  for (const auto& [row, text] : texts_) all.Erase(row);
  index.Apply(all);
  EXPECT_EQ(index.Snapshot()->rows(), 0u);
  EXPECT_EQ(index.Snapshot()->Search({"w1x"}, 1.2, 0.75, 5, nullptr).total, 0u);
}

TEST(SparsePostingIndexTest, BatchesCommittedWhileLoadingFollowTheLoadedRows) {
  SparsePostingIndex index;
  index.BeginLoad();
  EXPECT_EQ(index.Snapshot(), nullptr);  // searches read the table meanwhile
  SparsePostingIndex::Batch during;
  during.Erase(2);
  during.Put(3, {"kiwi", "kiwi"});
  during.Put(4, {"kiwi"});
  index.Apply(during);
  // The rows as the loader's snapshot saw them, before those writes.
  SparsePostingIndex loaded;
  SparsePostingIndex::Batch rows;
  rows.Put(1, {"kiwi", "plum"});
  rows.Put(2, {"kiwi"});
  rows.Put(3, {"plum"});
  loaded.Apply(rows);
  index.FinishLoad(&loaded);
  const auto snapshot = index.Snapshot();
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->rows(), 3u);
  const SparsePostingSnapshot::Result kiwi = snapshot->Search({"kiwi"}, 1.2, 0.0, 10, nullptr);
  EXPECT_EQ(kiwi.total, 3u);
  ASSERT_EQ(kiwi.rows.size(), 3u);
  EXPECT_EQ(kiwi.rows[0].second, 3);  // the term twice
  EXPECT_EQ(snapshot->Search({"plum"}, 1.2, 0.75, 10, nullptr).total, 1u);
}

// A batch of more distinct terms than its term table first holds: every term
// keeps its own postings as the table grows.
TEST(SparsePostingIndexTest, BatchOfManyDistinctTermsKeepsEachTermsRows) {
  SparsePostingIndex index;
  SparsePostingIndex::Batch batch;
  constexpr int kRows = 3000;
  for (int row = 0; row < kRows; ++row) {
    // Each row has a term of its own, and shares one with its neighbour.
    batch.Put(row, {"own" + std::to_string(row), "pair" + std::to_string(row / 2)});
  }
  index.Apply(batch);
  const auto snapshot = index.Snapshot();
  for (int row = 0; row < kRows; row += 97) {
    const auto own = snapshot->Search({"own" + std::to_string(row)}, 1.2, 0.75, 10, nullptr);
    ASSERT_EQ(own.rows.size(), 1u) << row;
    EXPECT_EQ(own.rows[0].second, row);
    const auto pair = snapshot->Search({"pair" + std::to_string(row / 2)}, 1.2, 0.75, 10, nullptr);
    EXPECT_EQ(pair.total, 2u) << row;
  }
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
