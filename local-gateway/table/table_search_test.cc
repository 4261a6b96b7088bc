// The table store's search with the shared text analysis and in-memory dense
// vectors: what a user's query finds, what a blank query gives, and tables
// indexed under an older analysis.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>

#include "analyzer_tokenizer.h"
#include "table_store.h"
#include "text_embedding.h"

namespace tarnwick::local_gateway {
namespace {

class TableSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-search-" + std::to_string(std::random_device()()));
    Reopen();
    const Json rows = {
        {{"id", "seoul"}, {"text", "서울은 한국의 수도이다"}},
        {{"id", "cafe"}, {"text", "Un CAFÉ au lait, s'il vous plaît"}},
        {{"id", "copy"}, {"text", "如何复制文件到另一个目录"}},
        {{"id", "moscow"}, {"text", "МОСКВА — столица России"}},
        {{"id", "dogs"}, {"text", "Running dogs chase the postman"}},
        {{"id", "files"}, {"text", "Copying the files of a directory"}},
    };
    const TableAnswer answer =
        store_->Insert({{"data", rows},
                        {"embedding_source", "text"},
                        {"embedding_config",
                         {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
                          {{"embedding_type", "sparse"}, {"embedding_target", "sparse_vector"}}}}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Reopen() {
    store_.reset();
    auto opened = TableStore::Open(dir_ / "table.db");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }

  TableAnswer Search(const std::string& mode, const std::string& query, int top_k = 3) {
    Json request{{"search_mode", mode}, {"top_k", top_k}, {"projection", "id"}};
    request["dense"] = {{"column", "dense_vector"}, {"text", {query}}};
    request["sparse"] = {{"column", "sparse_vector"}, {"text", {query}}};
    return store_->Search(request);
  }
  std::string First(const std::string& mode, const std::string& query) {
    const TableAnswer answer = Search(mode, query);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    const Json& results = answer.body["data"]["results"];
    return results.empty() ? "" : results[0]["id"].get<std::string>();
  }

  std::filesystem::path dir_;
  std::unique_ptr<TableStore> store_;
};

constexpr const char* kModes[] = {"dense", "sparse", "hybrid"};

TEST_F(TableSearchTest, CaseAccentsInflectionAndCjkRunsFindTheirRowInEveryMode) {
  const std::pair<const char*, const char*> kCases[] = {
      {"서울", "seoul"},    {"cafe", "cafe"},        {"복제 复制文件", "copy"},
      {"москва", "moscow"}, {"dog running", "dogs"}, {"copied file", "files"},
  };
  for (const char* mode : kModes) {
    for (const auto& [query, id] : kCases)
      EXPECT_EQ(First(mode, query), id) << mode << " " << query;
  }
}

// Stop words are no more searchable than blanks: the analysis leaves no term.
TEST_F(TableSearchTest, AQueryWithoutSearchableWordsIsRefusedInEveryMode) {
  for (const char* mode : kModes) {
    for (const char* query : {"   ", "?!, ...", "the of and"}) {
      const TableAnswer answer = Search(mode, query);
      EXPECT_EQ(answer.status, 400) << mode << " '" << query << "'";
      EXPECT_NE(answer.body.dump().find("has no words to search for"), std::string::npos)
          << answer.body.dump();
    }
  }
}

TEST_F(TableSearchTest, VectorsInMemoryFollowUpdatesDeletesAndReopening) {
  ASSERT_EQ(store_
                ->Update({{"update_values", "text = 'volcano lava eruption'"},
                          {"update_condition", "id = 'dogs'"}})
                .status,
            200);
  ASSERT_EQ(store_->Delete({{"delete_condition", "id = 'files'"}}).status, 200);
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "as written" : "after reopening");
    EXPECT_EQ(First("dense", "volcano"), "dogs");
    const TableAnswer answer = Search("dense", "copying files directory", 10);
    for (const Json& row : answer.body["data"]["results"]) EXPECT_NE(row["id"], "files");
    EXPECT_EQ(answer.body["data"]["total_count"], 5);
    Reopen();
  }
}

// The built-in embedding's best candidates are scored by their exact
// features, so the scores are those cosines, best first, whatever the buckets
// of other rows' words add.
TEST(TableDenseScoreTest, ScoresAreTheExactCosinesOfTheTexts) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarnwick-exact-" + std::to_string(std::random_device()()));
  auto store = TableStore::Open(dir / "table.db");
  ASSERT_TRUE(store) << store.error();
  std::vector<std::string> texts = {"an irrigation pump for the garden", "garden hoses and pumps",
                                    "pumping irrigation water", "soup with basil"};
  for (int i = 0; i < 300; ++i) texts.push_back("zq" + std::to_string(i * 7919) + " pumpkin");
  Json rows = Json::array();
  for (const std::string& text : texts) rows.push_back({{"text", text}});
  ASSERT_EQ((*store)
                ->Insert({{"data", rows},
                          {"embedding_source", "text"},
                          {"embedding_config",
                           {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}}}}})
                .status,
            200);
  const std::string query = "irrigation pumps";
  const TableAnswer answer =
      (*store)->Search({{"search_mode", "dense"},
                        {"top_k", 5},
                        {"projection", "text"},
                        {"dense", {{"column", "dense_vector"}, {"text", {query}}}}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  const Json& results = answer.body["data"]["results"];
  ASSERT_EQ(results.size(), 5u);
  std::vector<double> expected;
  for (const std::string& text : texts) {
    expected.push_back(ExactCosine(EmbedTextExactly(query), EmbedTextExactly(text)));
  }
  std::sort(expected.rbegin(), expected.rend());
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_NEAR(results[i]["score"].get<double>(),
                ExactCosine(EmbedTextExactly(query),
                            EmbedTextExactly(results[i]["text"].get<std::string>())),
                1e-6)
        << i;
    EXPECT_NEAR(results[i]["score"].get<double>(), expected[i], 1e-6) << i;
  }
  EXPECT_EQ(results[0]["text"], "pumping irrigation water");

  // A text past 64 KiB is not analysed again at each search: it keeps its
  // vector's estimate of the same cosine.
  std::string long_text = "irrigation pumps";
  for (int i = 0; long_text.size() <= 64 * 1024; ++i) long_text += " soup" + std::to_string(i);
  ASSERT_EQ((*store)
                ->Insert({{"data", {{{"text", long_text}}}},
                          {"embedding_source", "text"},
                          {"embedding_config",
                           {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}}}}})
                .status,
            200);
  const TableAnswer with_long =
      (*store)->Search({{"search_mode", "dense"},
                        {"top_k", 400},
                        {"projection", "text"},
                        {"dense", {{"column", "dense_vector"}, {"text", {query}}}}});
  ASSERT_EQ(with_long.status, 200) << with_long.body.dump().substr(0, 300);
  const double exact_long = ExactCosine(EmbedTextExactly(query), EmbedTextExactly(long_text));
  bool seen = false;
  for (const Json& row : with_long.body["data"]["results"]) {
    if (row["text"] != long_text) continue;
    seen = true;
    // Further from the exact cosine than the exact scorer's rounding.
    EXPECT_GT(std::abs(row["score"].get<double>() - exact_long), 1e-6)
        << row["score"] << " " << exact_long;
    EXPECT_NEAR(row["score"].get<double>(), exact_long, 0.1);
  }
  EXPECT_TRUE(seen);
  store->reset();
  std::filesystem::remove_all(dir);
}

// Dense queries weigh a word by how many rows hold it; searches share those
// counts until the next commit. After one, the weights must be the new ones:
// the same answer, to the score, as a store opened afresh.
TEST_F(TableSearchTest, WordWeightsFollowEachCommit) {
  const Json config = {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
                       {{"embedding_type", "sparse"}, {"embedding_target", "sparse_vector"}}};
  const auto insert = [&](const Json& rows) {
    const TableAnswer answer = store_->Insert(
        {{"data", rows}, {"embedding_source", "text"}, {"embedding_config", config}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
  };
  insert(
      {{{"id", "glacier"}, {"text", "glacier ice"}}, {{"id", "meadow"}, {"text", "meadow grass"}}});
  const TableAnswer before = Search("dense", "glacier meadow", 2);
  ASSERT_EQ(before.status, 200) << before.body.dump();
  Json common = Json::array();
  for (int i = 0; i < 20; ++i) {
    common.push_back(
        {{"id", "common-" + std::to_string(i)}, {"text", "glacier report " + std::to_string(i)}});
  }
  insert(common);  // "glacier" is common now, "meadow" the rare word
  const TableAnswer after = Search("dense", "glacier meadow", 3);
  ASSERT_EQ(after.status, 200) << after.body.dump();
  EXPECT_EQ(after.body["data"]["results"][0]["id"], "meadow");
  // Counted by the full-text index while its terms load, then by the terms
  // in memory: the same weights either way.
  Reopen();
  EXPECT_EQ(Search("dense", "glacier meadow", 3).body["data"]["results"],
            after.body["data"]["results"]);
  store_->AwaitSparseIndexes();
  EXPECT_EQ(Search("dense", "glacier meadow", 3).body["data"]["results"],
            after.body["data"]["results"]);
}

// A data directory indexed by the first analysis (FTS5's own tokenizer, the
// first embedding): opening it rebuilds both indexes and says so.
TEST_F(TableSearchTest, AnIndexOfAnOlderAnalysisIsRebuiltOnOpen) {
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "table.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(RegisterAnalyzerTokenizer(db), "");  // to drop today's index
  char* error = nullptr;
  std::string fts;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT fts_table FROM _columns WHERE kind = 'sparse_vector'", -1, &stmt,
                     nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  fts = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  const std::string old_layout = "DROP TABLE _settings; DROP TABLE " + fts +
                                 "; CREATE VIRTUAL TABLE " + fts +
                                 " USING fts5(body, tokenize = 'unicode61 remove_diacritics 2');"
                                 "INSERT INTO " +
                                 fts +
                                 "(rowid, body) SELECT _row, text FROM chunks;"
                                 "UPDATE chunks SET dense_vector = zeroblob(length(dense_vector));";
  ASSERT_EQ(sqlite3_exec(db, old_layout.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_close(db);

  ::testing::internal::CaptureStderr();
  Reopen();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("the text analysis changed (version 1 to"), std::string::npos) << log;
  EXPECT_EQ(First("sparse", "run"), "dogs");      // stems: the old index held "running"
  EXPECT_EQ(First("dense", "москва"), "moscow");  // zero vectors would tie, row 1 first

  ::testing::internal::CaptureStderr();
  Reopen();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "rebuilt twice";
  EXPECT_EQ(First("sparse", "run"), "dogs");
}

}  // namespace
}  // namespace tarnwick::local_gateway
