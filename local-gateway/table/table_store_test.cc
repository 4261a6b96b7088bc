#include "table_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace tarnwick::local_gateway {
namespace {

using nlohmann::json;

class TableStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-table-" + std::to_string(std::random_device()()));
    auto opened = TableStore::Open(dir_ / "table.db");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  static json Chunk(const std::string& doc, int seq, const std::string& text,
                    const std::string& lang) {
    char sequence[8];
    std::snprintf(sequence, sizeof(sequence), "%04d", seq);
    return json{{"id", doc + "\x1e" + sequence},
                {"text", text},
                {"metadata", {{"doc_name", doc + ".pdf"}, {"page", seq + 1}}},
                {"lang", lang},
                {"seq", seq}};
  }

  // Inserts rows with a dense and a sparse target over "text"; expects success.
  void InsertRows(const json& rows) {
    const TableAnswer answer =
        store_->Insert({{"data", rows},
                        {"embedding_source", "text"},
                        {"embedding_config",
                         {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
                          {{"embedding_type", "sparse"}, {"embedding_target", "sparse_vector"}}}}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    ASSERT_EQ(answer.body["data"]["inserted_count"], rows.size());
  }

  void InsertLibrary() {
    InsertRows({Chunk("guide", 0, "Installing the garden irrigation pump step by step", "en"),
                Chunk("guide", 1, "The pump needs a filter cleaned every spring season", "en"),
                Chunk("guide", 2, "Winter storage of hoses and sprinklers in the shed", "en"),
                Chunk("recipes", 0, "Tomato soup with basil and roasted garlic", "en"),
                Chunk("recipes", 1, "토마토 수프와 바질 요리법", "ko")});
  }

  std::filesystem::path dir_;
  std::unique_ptr<TableStore> store_;
};

TEST_F(TableStoreTest, ScanReturnsProjectedRowsInInsertOrderWithTotalBeforeLimit) {
  InsertLibrary();
  const TableAnswer answer = store_->Scan(
      {{"projection", "id, metadata, seq"}, {"filter", "lang = 'en'"}, {"limit", 2}}, false);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["success"], true);
  const json& data = answer.body["data"];
  EXPECT_EQ(data["total_count"], 4);
  ASSERT_EQ(data["results"].size(), 2u);
  EXPECT_EQ(data["results"][0], (json{{"id",
                                       "guide\x1e"
                                       "0000"},
                                      {"metadata", {{"doc_name", "guide.pdf"}, {"page", 1}}},
                                      {"seq", 0}}));
  EXPECT_EQ(data["results"][1]["seq"], 1);
  EXPECT_FALSE(data.contains("metrics"));
}

TEST_F(TableStoreTest, ScanLimitZeroMeansAllAndMetricsOnRequest) {
  InsertLibrary();
  const TableAnswer answer = store_->Scan({{"projection", "id"}, {"limit", 0}}, true);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["data"]["results"].size(), 5u);
  EXPECT_EQ(answer.body["data"]["metrics"]["matched_rows"], 5);
}

TEST_F(TableStoreTest, AdjacentChunkLookupByIdFindsBothNeighbours) {
  InsertLibrary();
  const TableAnswer answer = store_->Scan({{"projection", "id, text, metadata"},
                                           {"filter",
                                            "id = 'guide\x1e"
                                            "0000' OR id = 'guide\x1e"
                                            "0002'"},
                                           {"limit", 2}},
                                          false);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  ASSERT_EQ(answer.body["data"]["results"].size(), 2u);
  EXPECT_EQ(answer.body["data"]["results"][1]["text"],
            "Winter storage of hoses and sprinklers in the shed");
}

TEST_F(TableStoreTest, SchemaListsColumnKindsAndEmbeddingTargets) {
  InsertRows({{{"id", "a"},
               {"text", "hello"},
               {"score_hint", 0.5},
               {"flag", true},
               {"tags", {"x"}},
               {"n", 3},
               {"empty", nullptr}}});
  const TableAnswer answer = store_->Schema();
  ASSERT_EQ(answer.status, 200);
  std::map<std::string, json> columns;
  for (const json& column : answer.body["data"]["columns"]) columns[column["name"]] = column;
  EXPECT_EQ(columns["id"]["kind"], "text");
  EXPECT_EQ(columns["score_hint"]["kind"], "real");
  EXPECT_EQ(columns["flag"]["kind"], "boolean");
  EXPECT_EQ(columns["tags"]["kind"], "json");
  EXPECT_EQ(columns["n"]["kind"], "integer");
  EXPECT_EQ(columns["dense_vector"], (json{{"name", "dense_vector"},
                                           {"kind", "dense_vector"},
                                           {"source", "text"},
                                           {"dimensions", 384}}));
  EXPECT_EQ(columns["sparse_vector"]["kind"], "sparse_vector");
  // A key whose only value was null has no kind yet, so no column.
  EXPECT_EQ(columns.count("empty"), 0u);

  const TableAnswer scan = store_->Scan({{"projection", "flag, tags, n"}}, false);
  EXPECT_EQ(scan.body["data"]["results"][0], (json{{"flag", true}, {"tags", {"x"}}, {"n", 3}}));
}

TEST_F(TableStoreTest, IndexedRowCountCountsRowsWithAnEmbedding) {
  EXPECT_EQ(store_->IndexedRowCount().body["data"]["indexed_row_count"], 0);
  InsertLibrary();
  // A row without source text is stored but not indexed.
  InsertRows({{{"id", "bare"}}});
  const TableAnswer answer = store_->IndexedRowCount();
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["data"]["indexed_row_count"], 5);
}

TEST_F(TableStoreTest, DataSurvivesReopening) {
  InsertLibrary();
  store_.reset();
  auto reopened = TableStore::Open(dir_ / "table.db");
  ASSERT_TRUE(reopened) << reopened.error();
  const TableAnswer answer = (*reopened)->Scan({{"projection", "tags"}, {"limit", 0}}, false);
  EXPECT_EQ(answer.status, 400);  // unknown column
  EXPECT_EQ((*reopened)
                ->Scan({{"projection", "metadata"}, {"limit", 0}}, false)
                .body["data"]["total_count"],
            5);
  EXPECT_EQ((*reopened)->Schema().body["data"]["columns"].size(), 7u);
}

struct BadInput {
  const char* name;
  json request;
  const char* error_part;
};

TEST_F(TableStoreTest, BadInsertsAreRefusedWithWhatIsWrong) {
  InsertLibrary();
  const json dense = {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}}};
  const BadInput cases[] = {
      {"not an object", json::array(), "must be a JSON object"},
      {"no data", {{"embedding_source", "text"}, {"embedding_config", dense}}, "data must be"},
      {"empty data",
       {{"data", json::array()}, {"embedding_source", "text"}, {"embedding_config", dense}},
       "data must not be empty"},
      {"row not object",
       {{"data", {1}}, {"embedding_source", "text"}, {"embedding_config", dense}},
       "data[0] must be a JSON object"},
      {"source not string",
       {{"data", {{{"text", 5}}}}, {"embedding_source", "text"}, {"embedding_config", dense}},
       "must be a string"},
      {"blank source",
       {{"data", {{{"text", "a"}}}}, {"embedding_source", " "}, {"embedding_config", dense}},
       "embedding_source must not be empty"},
      {"bad type",
       {{"data", {{{"text", "a"}}}},
        {"embedding_source", "text"},
        {"embedding_config", {{{"embedding_type", "colbert"}, {"embedding_target", "x"}}}}},
       "\"dense\" or \"sparse\""},
      {"reserved column",
       {{"data", {{{"text", "a"}, {"_row", 1}}}},
        {"embedding_source", "text"},
        {"embedding_config", dense}},
       "reserved"},
      {"target given in row",
       {{"data", {{{"text", "a"}, {"dense_vector", {0.1}}}}},
        {"embedding_source", "text"},
        {"embedding_config", dense}},
       "computed, not given"},
      {"existing target of other kind",
       {{"data", {{{"text", "a"}}}},
        {"embedding_source", "text"},
        {"embedding_config",
         {{{"embedding_type", "sparse"}, {"embedding_target", "dense_vector"}}}}},
       "already holds dense_vector"},
      {"existing target from another source",
       {{"data", {{{"text", "a"}, {"lang", "b"}}}},
        {"embedding_source", "lang"},
        {"embedding_config", dense}},
       "already filled from the column 'text'"},
  };
  for (const BadInput& c : cases) {
    const TableAnswer answer = store_->Insert(c.request);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_EQ(answer.body["success"], false) << c.name;
    EXPECT_NE(answer.body["error"].get<std::string>().find(c.error_part), std::string::npos)
        << c.name << ": " << answer.body["error"];
  }
  // Nothing of the refused inserts was kept.
  EXPECT_EQ(store_->Scan({{"projection", "id"}, {"limit", 0}}, false).body["data"]["total_count"],
            5);
}

TEST_F(TableStoreTest, BadScansAreRefused) {
  InsertLibrary();
  const BadInput cases[] = {
      {"not an object", "scan", "must be a JSON object"},
      {"negative limit", {{"limit", -1}}, "limit must not be negative"},
      {"float limit", {{"limit", 2.5}}, "limit must be an integer"},
      {"filter not string", {{"filter", 3}}, "filter must be a string"},
      {"unknown column", {{"projection", "nope"}}, "no such column: nope"},
      {"unknown filter column", {{"filter", "nope = 1"}}, "no such column: nope"},
      {"syntax", {{"filter", "id = = 1"}}, "invalid filter"},
  };
  for (const BadInput& c : cases) {
    const TableAnswer answer = store_->Scan(c.request, false);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_NE(answer.body["error"].get<std::string>().find(c.error_part), std::string::npos)
        << c.name << ": " << answer.body["error"];
  }
}

}  // namespace
}  // namespace tarnwick::local_gateway
