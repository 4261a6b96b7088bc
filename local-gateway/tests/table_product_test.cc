// The eight TABLE tools through the MCP server against a local gateway: rows
// inserted with embeddings are found again in every search mode, neighbours
// of a hit are fetched, and reads, updates and deletes see each other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "product_fixture.h"

namespace tarnwick::testing {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;

// Joins the document and the chunk sequence in a row id: Row("guide", "0002") gets the id
// "guide\x1e0002". The searches below expect the two halves back as document_id and
// chunk_sequence.
constexpr char kSep[] = "\x1e";

// The metadata is derived from the document alone, so all chunks of one document share a doc_name:
// "guide" gives "guide.pdf", which the search test compares with each best hit.
Json Row(const std::string& doc, const std::string& seq, const std::string& text) {
  return Json{{"id", doc + kSep + seq},
              {"text", text},
              {"metadata", {{"doc_name", doc + ".pdf"}, {"object_key", "pdf/" + doc + ".pdf"}}}};
}

class TableProductTest : public LocalProductTest {
 protected:
  // Three chunks for each of two documents. The tests count on exactly these rows: 6 in all, 3
  // left once the guide is deleted, and words such as "espresso" or "soup" that occur in one
  // document only.
  void SetUp() override {
    const Json rows = {
        Row("guide", "0001", "Installing the espresso machine: unpack and rinse the boiler"),
        Row("guide", "0002", "Descaling schedule: run citric acid through the boiler monthly"),
        Row("guide", "0003", "Grinder calibration for a finer espresso crema"),
        Row("recipes", "0001", "Sourdough bread needs a lively starter and patience"),
        Row("recipes", "0002", "Tomato soup with roasted garlic and basil"),
        Row("recipes", "0003", "Citrus salad with fennel, orange and olives"),
    };
    // The text column is embedded twice, into a dense and a sparse vector column, because the
    // tests search in dense, sparse and hybrid mode.
    const Json inserted = Call(
        "insert_data", {{"data", rows},
                        {"embedding_source", "text"},
                        {"embedding_config",
                         {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
                          {{"embedding_type", "sparse"}, {"embedding_target", "sparse_vector"}}}}});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a partly
    // filled table.
    ASSERT_TRUE(inserted["success"]) << inserted;
    ASSERT_EQ(inserted["inserted_count"], 6) << inserted;
  }

  // Uses EXPECT because ASSERT macros need a function returning void.
  std::int64_t IndexedCount() {
    const Json count = Call("get_indexed_count", Json::object());
    EXPECT_TRUE(count["success"]) << count;
    // A missing count becomes -1, which equals none of the expected counts. A default of 0 would
    // let the final check of AllRowsGuard pass without an answer.
    return count.value("indexed_count", std::int64_t{-1});
  }
};

TEST_F(TableProductTest, EachRowIsFoundInEveryModeWithFilterAndProjection) {
  struct Case {
    std::string query, document_id, chunk_sequence;
  };
  // Each query takes its words from one row, so exactly one chunk is the right best hit in all
  // three modes.
  const std::vector<Case> cases = {
      {"descaling citric acid", "guide", "0002"},
      {"grinder calibration", "guide", "0003"},
      {"sourdough starter", "recipes", "0001"},
      {"tomato soup garlic", "recipes", "0002"},
  };
  for (const std::string mode : {"dense", "sparse", "hybrid"}) {
    for (const auto& c : cases) {
      // The filter leaves three candidate rows and top_k asks for two, so a second hit can show
      // whether the filter holds beyond the best one.
      const Json found = Call("search", {{"query", c.query},
                                         {"search_mode", mode},
                                         {"top_k", 2},
                                         {"filter", "id LIKE '" + c.document_id + "%'"},
                                         {"projection", "id, text, metadata"}});
      ASSERT_TRUE(found["success"]) << mode << " " << found;
      // Must be fatal: indexing an empty const JSON array with [0] below would be undefined
      // behaviour.
      ASSERT_FALSE(found["results"].empty()) << mode << " " << c.query;
      const Json& best = found["results"][0];
      EXPECT_EQ(best["document_id"], c.document_id) << mode << " " << c.query;
      EXPECT_EQ(best["chunk_sequence"], c.chunk_sequence) << mode << " " << c.query;
      EXPECT_EQ(best["doc_name"], c.document_id + ".pdf") << mode;
      EXPECT_TRUE(best["score"].is_number()) << best;
      for (const auto& hit : found["results"]) {
        EXPECT_EQ(hit["document_id"], c.document_id) << mode << ": the filter let through " << hit;
      }
    }
  }
  // A projection without metadata leaves the record's metadata fields empty.
  const Json bare = Call(
      "search", {{"query", "sourdough"}, {"search_mode", "sparse"}, {"projection", "id, text"}});
  ASSERT_TRUE(bare["success"]) << bare;
  ASSERT_FALSE(bare["results"].empty());
  EXPECT_EQ(bare["results"][0]["doc_name"], "");
  EXPECT_EQ(bare["results"][0]["text"], "Sourdough bread needs a lively starter and patience");
}

TEST_F(TableProductTest, AdjacentChunksOfAHit) {
  // The query aims at guide 0002, the middle chunk, because it has a neighbour on both sides: 0001
  // about installing and 0003 about the grinder.
  const Json found =
      Call("search", {{"query", "descaling citric acid"}, {"search_mode", "hybrid"}, {"top_k", 1}});
  ASSERT_TRUE(found["success"]) << found;
  const Json& hit = found["results"][0];
  const Json around = Call("get_adjacent_chunks", {{"document_id", hit["document_id"]},
                                                   {"chunk_sequence", hit["chunk_sequence"]}});
  ASSERT_TRUE(around["success"]) << around;
  // The whole answer is searched as text, so the checks don't depend on how the neighbours are
  // arranged in it.
  const std::string text = around.dump();
  EXPECT_THAT(text, HasSubstr("Installing the espresso machine")) << around;
  EXPECT_THAT(text, HasSubstr("Grinder calibration")) << around;
  // Sourdough is recipes 0001. Its sequence is also next to 0002, so its absence shows that
  // neighbours are taken from the hit's own document.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Sourdough"))) << around;
}

TEST_F(TableProductTest, ScanSchemaCountUpdateAndDelete) {
  const Json scan = Call("scan_data", {{"filter", "id LIKE 'recipes%'"}, {"limit", 0}});
  ASSERT_TRUE(scan["success"]) << scan;
  // Two guide rows contain "espresso" and no recipe does, so finding it here would mean the filter
  // had let a guide row through.
  EXPECT_EQ(scan.dump().find("espresso"), std::string::npos) << scan;
  EXPECT_THAT(scan.dump(), HasSubstr("Tomato soup"));

  const Json schema = Call("get_schema", Json::object());
  ASSERT_TRUE(schema["success"]) << schema;
  // The names are looked for with their quotes, so that "id" or "text" can't match inside a longer
  // word.
  for (const char* column : {"id", "text", "metadata", "dense_vector", "sparse_vector"}) {
    EXPECT_THAT(schema.dump(), HasSubstr(std::string("\"") + column + "\"")) << column;
  }
  EXPECT_EQ(IndexedCount(), 6);

  // The id literal is split after \x1e because a hex escape takes in every hex digit that follows:
  // written in one piece, the digits of 0002 would become part of the escape.
  const Json updated =
      Call("update_data", {{"update_condition",
                            "id = 'recipes\x1e"
                            "0002'"},
                           {"update_values", "text = 'Pumpkin soup with ginger'"}});
  ASSERT_TRUE(updated["success"]) << updated;
  EXPECT_EQ(updated["updated_count"], 1) << updated;
  // Tomato soup was the only row with "soup" in it, so this scan shows both that the new text is
  // stored and that the old one is gone.
  const Json after = Call("scan_data", {{"filter", "text LIKE '%soup%'"}});
  EXPECT_THAT(after.dump(), HasSubstr("Pumpkin soup with ginger")) << after;
  EXPECT_EQ(after.dump().find("Tomato"), std::string::npos) << after;
  // The changed text is embedded again: the new words find it.
  const Json refound = Call("search", {{"query", "pumpkin ginger"}, {"search_mode", "sparse"}});
  ASSERT_FALSE(refound["results"].empty()) << refound;
  EXPECT_EQ(refound["results"][0]["chunk_sequence"], "0002");

  const Json deleted = Call("delete_data", {{"delete_condition", "id LIKE 'guide%'"}});
  ASSERT_TRUE(deleted["success"]) << deleted;
  EXPECT_EQ(deleted["deleted_count"], 3) << deleted;
  // Of the 6 rows, the 3 guide chunks are gone and the 3 recipes remain, the updated one included.
  EXPECT_EQ(IndexedCount(), 3);
}

TEST_F(TableProductTest, AllRowsGuard) {
  // Without a condition the server asks for allow_all before anything is sent.
  const Json refused = Call("delete_data", Json::object());
  EXPECT_FALSE(refused["success"]) << refused;
  // The count shows that the refused call removed nothing, which the error answer alone would not
  // prove.
  EXPECT_EQ(IndexedCount(), 6);

  // With allow_all and no condition the update reaches all 6 rows. It changes only the text, so
  // the delete that follows must still find 6.
  const Json all = Call("update_data", {{"update_values", "text = 'same'"}, {"allow_all", true}});
  ASSERT_TRUE(all["success"]) << all;
  EXPECT_EQ(all["updated_count"], 6) << all;
  const Json gone = Call("delete_data", {{"allow_all", true}});
  ASSERT_TRUE(gone["success"]) << gone;
  EXPECT_EQ(gone["deleted_count"], 6) << gone;
  EXPECT_EQ(IndexedCount(), 0);
}

}  // namespace
}  // namespace tarnwick::testing
