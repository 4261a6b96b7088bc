/*
 * Checks the text analysis at three levels: the terms and byte ranges it yields, their use by an
 * FTS5 table, and the one-time handover of a kept analysis. The table tests register the tokenizer
 * on an in-memory database, so rows are analysed as they are inserted and queries pass through
 * AnalyzedMatchExpression before FTS5 analyses them in turn. The last test depends on call order:
 * AnalyzeRowText first, then TakeRowAnalysis with the same text.
 */
#include "text_analysis.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "analyzer_tokenizer.h"

namespace tarnwick::local_gateway {
namespace {

TEST(TextAnalysisTest, FoldsStemsDropsStopWordsAndCutsCjkRuns) {
  const struct {
    std::string text;
    // Terms are expected in text order with repeats kept, so both spellings of МОСКВА stay in the
    // list. A CJK run of n characters gives n - 1 overlapping pairs (复制文件 has four, hence three
    // terms), while a lone character is a term by itself.
    std::vector<std::string> terms;
  } kCases[] = {
      {"The Running Dogs", {"run", "dog"}},
      {"МОСКВА Москва", {"москва", "москва"}},
      {"CAFÉ Crème naïve", {"cafe", "creme", "naiv"}},
      {"e\xcc\x81"
       "cole",
       {"ecol"}},  // e + combining acute
      {"Straße Œuvre", {"strass", "oeuvr"}},
      {"ΆΘΗΝΑ Αθήνα", {"αθηνα", "αθηνα"}},
      {"ＡＢＣ１２", {"abc12"}},
      {"서울은", {"서울", "울은"}},
      {"复制文件", {"复制", "制文", "文件"}},
      {"日 本", {"日", "本"}},
      {"ソフトのcopy", {"ソフ", "フト", "トの", "copi"}},
      {"x\xff"
       "y\xe4\xb8",
       {"x", "y"}},  // a bad byte and a cut character separate words
      {"  ,.;!?", {}},
      {"the of and it", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(AnalyzeToTerms(c.text), c.terms) << c.text;
  }
}

TEST(TextAnalysisTest, TermsPointAtTheirSurfaceText) {
  TextAnalyzer analyzer;
  std::vector<AnalyzedTerm> terms;
  const std::string text = "Hello, 서울은!";
  analyzer.Analyze(text, &terms);
  // The ranges are byte offsets with an exclusive end. Hangul syllables take three bytes each in
  // UTF-8, so the run starts at byte 7 and its two pairs cover 7 to 13 and 10 to 16, sharing the
  // middle syllable.
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(text.substr(terms[0].start, terms[0].end - terms[0].start), "Hello");
  EXPECT_EQ(text.substr(terms[1].start, terms[1].end - terms[1].start), "서울");
  EXPECT_EQ(text.substr(terms[2].start, terms[2].end - terms[2].start), "울은");
}

TEST(AnalyzerTokenizerTest, MatchExpressionQuotesSurfaceOfDistinctTerms) {
  // "Running" and "runs" reduce to one term, and the first spelling stands for both. Below, "a"
  // gives no term and the limit of 2 ends the list before "d".
  EXPECT_EQ(AnalyzedMatchExpression("Running runs, the dogs", 10), "\"Running\" OR \"dogs\"");
  EXPECT_EQ(AnalyzedMatchExpression("a b c d", 2), "\"b\" OR \"c\"");
  EXPECT_EQ(AnalyzedMatchExpression(" ... ", 10), "");
  EXPECT_EQ(AnalyzedMatchExpression("the of", 10), "");
}

// The index and the query go through the same analysis inside FTS5: a query
// finds the row whatever the case, accents, inflection or CJK segmentation.
class AnalyzedIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // FTS5 tokenizers belong to a connection, so this has to come before the CREATE statement that
    // names the tokenizer. An empty string means success.
    ASSERT_EQ(RegisterAnalyzerTokenizer(db_), "");
    ASSERT_EQ(
        sqlite3_exec(db_,
                     "CREATE VIRTUAL TABLE f USING fts5(body, tokenize = 'tarnwick_analyzer');"
                     "INSERT INTO f(rowid, body) VALUES"
                     " (1, '서울은 한국의 수도이다'),"
                     " (2, 'Un CAFÉ au lait, s''il vous plaît'),"
                     " (3, '如何复制文件到另一个目录'),"
                     " (4, 'МОСКВА — столица России'),"
                     " (5, 'Copying the files of a directory')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(db_); }

  std::vector<sqlite3_int64> Match(const std::string& query) {
    std::vector<sqlite3_int64> rows;
    const std::string expression = AnalyzedMatchExpression(query, 64);
    // Without a term there is nothing to ask FTS5, so stop words or punctuation alone find no row.
    if (expression.empty()) return rows;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT rowid FROM f WHERE f MATCH ? ORDER BY rowid", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_text(stmt, 1, expression.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(stmt) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    return rows;
  }

  sqlite3* db_ = nullptr;
};

TEST_F(AnalyzedIndexTest, QueriesFindTheirRow) {
  const struct {
    std::string query;
    std::vector<sqlite3_int64> rows;
  } kCases[] = {
      {"서울", {1}},        {"cafe", {2}},      {"Café", {2}},
      {"复制文件", {3}},    {"москва", {4}},    {"copied file", {5}},
      {"DIRECTORIES", {5}}, {"the and of", {}}, {"?!", {}},
  };
  // "copied file" becomes "copied" OR "file"; FTS5 stems both, and they meet "Copying" and "files"
  // in row 5.
  for (const auto& c : kCases) EXPECT_EQ(Match(c.query), c.rows) << c.query;
}

}  // namespace
}  // namespace tarnwick::local_gateway

namespace tarnwick::local_gateway {
namespace {

TEST(RowAnalysisTest, AKeptAnalysisIsGivenBackOnceAndOnlyForItsOwnText) {
  const std::string text = "Copying files keeps their permissions";
  TextAnalyzer analyzer;
  std::vector<AnalyzedTerm> direct;
  analyzer.Analyze(text, &direct);
  const std::vector<std::string> terms = AnalyzeRowText(text);
  ASSERT_EQ(terms.size(), direct.size());

  std::vector<AnalyzedTerm> taken;
  // The text is one letter short. The miss must leave the kept analysis in place, since the next
  // call still takes it.
  EXPECT_FALSE(TakeRowAnalysis("Copying files keeps their permission", &taken));
  ASSERT_TRUE(TakeRowAnalysis(text, &taken));
  ASSERT_EQ(taken.size(), direct.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].term, direct[i].term);
    EXPECT_EQ(taken[i].term, terms[i]);
    EXPECT_EQ(taken[i].start, direct[i].start);
    EXPECT_EQ(taken[i].end, direct[i].end);
  }
  EXPECT_FALSE(TakeRowAnalysis(text, &taken));
}

}  // namespace
}  // namespace tarnwick::local_gateway
