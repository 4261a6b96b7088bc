/*
 * Drives a TableStore through its public operations the way a client would: a JSON request goes
 * in, and the HTTP status and JSON body that come back are checked. The fixture gives each test a
 * new database file in its own directory, and helpers build rows and search requests in one shape
 * so that expected counts and ids can be worked out by hand. Several tests keep their own copy of
 * what the table should hold, or close and open the file again, to compare answers before and
 * after. Others run threads, lowered limits or endless conditions against the store. Since the
 * in-memory indexes fill in the background after an open, tests that need them complete call the
 * Await functions first.
 */
#include "table_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "text_embedding.h"

namespace tarnwick::local_gateway {
namespace {

// Owns one store and the directory its file lives in. The store must be closed before the
// directory goes or the file is opened again, which is why store_ is reset first in both places
// below.
class TableStoreTest : public ::testing::Test {
 protected:
  // The directory is not created here, so Open has to make it together with the database file. The
  // random number in its name keeps test processes that run side by side out of each other's
  // files.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-table-" + std::to_string(std::random_device()()));
    auto opened = TableStore::Open(dir_ / "table.db");
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    // Destroying the store ends its background loader and closes its connections, so nothing still
    // uses the files when the directory is removed.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Closes the store and opens the same file with other limits. Limits are given at each open, so
  // a test that reopens must pass its own again. The in-memory indexes start afresh from the file,
  // and pointers into the old store are dead afterwards.
  void Reopen(const TableLimits& limits) {
    store_.reset();
    auto opened = TableStore::Open(dir_ / "table.db", limits);
    ASSERT_TRUE(opened) << opened.error();
    store_ = std::move(*opened);
  }

  // Builds a row whose id is the document name, the byte 0x1E and the sequence number in four
  // digits. Chunk("guide", 2, ...) has the id "guide", 0x1E, "0002", the page 3 and the doc_name
  // "guide.pdf". Tests rely on page being seq + 1 and on the digits starting right after the
  // separator.
  static Json Chunk(const std::string& doc, int seq, const std::string& text,
                    const std::string& lang) {
    // Eight bytes hold up to seven digits and the closing NUL. The tests stay below 10,000, where
    // the padding gives exactly four digits.
    char sequence[8];
    std::snprintf(sequence, sizeof(sequence), "%04d", seq);
    return Json{{"id", doc + "\x1e" + sequence},
                {"text", text},
                {"metadata", {{"doc_name", doc + ".pdf"}, {"page", seq + 1}}},
                {"lang", lang},
                {"seq", seq}};
  }

  // Inserts rows with a dense and a sparse target over "text"; expects success.
  void InsertRows(const Json& rows) {
    // Both targets read the same source column, so one insert feeds the dense and the full-text
    // index together. Rows lacking "text" are accepted too, but get no embedding.
    const TableAnswer answer =
        store_->Insert({{"data", rows},
                        {"embedding_source", "text"},
                        {"embedding_config",
                         {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}},
                          {{"embedding_type", "sparse"}, {"embedding_target", "sparse_vector"}}}}});
    // A failed ASSERT leaves this helper but not the test that called it; the test is marked as
    // failed and carries on.
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    ASSERT_EQ(answer.body["data"]["inserted_count"], rows.size());
  }

  // Five rows whose counts many tests depend on: four with lang 'en' and one with 'ko', three from
  // guide and two from recipes. The word "pump" stands in guide 0 and 1, "irrigation" in guide 0
  // alone. Changing a text here means checking those numbers again.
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
  // Four rows have lang 'en'. The limit of 2 cuts the results but not total_count, so a client can
  // tell that more rows matched.
  const TableAnswer answer = store_->Scan(
      {{"projection", "id, metadata, seq"}, {"filter", "lang = 'en'"}, {"limit", 2}}, false);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["success"], true);
  const Json& data = answer.body["data"];
  EXPECT_EQ(data["total_count"], 4);
  ASSERT_EQ(data["results"].size(), 2u);
  // The id is written as two literals because a hex escape takes in all hex digits that follow:
  // "\x1e0000" in one piece would be read as a single oversized character. Comparing the whole
  // object also proves that no column outside the projection slipped in.
  EXPECT_EQ(data["results"][0], (Json{{"id",
                                       "guide\x1e"
                                       "0000"},
                                      {"metadata", {{"doc_name", "guide.pdf"}, {"page", 1}}},
                                      {"seq", 0}}));
  EXPECT_EQ(data["results"][1]["seq"], 1);
  EXPECT_FALSE(data.contains("metrics"));
}

TEST_F(TableStoreTest, ScanLimitZeroMeansAllAndMetricsOnRequest) {
  InsertLibrary();
  // A limit of 0 lifts the limit instead of asking for no rows, so all five come back. The metrics
  // appear because the second argument is true; the test above checks that they are absent
  // otherwise.
  const TableAnswer answer = store_->Scan({{"projection", "id"}, {"limit", 0}}, true);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["data"]["results"].size(), 5u);
  EXPECT_EQ(answer.body["data"]["metrics"]["matched_rows"], 5);
}

TEST_F(TableStoreTest, AdjacentChunkLookupByIdFindsBothNeighbours) {
  InsertLibrary();
  // The neighbours of chunk 1 are chunks 0 and 2, fetched by exact id. The separator byte sits
  // inside the SQL string literals and has to reach the comparison unchanged.
  const TableAnswer answer = store_->Scan({{"projection", "id, text, metadata"},
                                           {"filter",
                                            "id = 'guide\x1e"
                                            "0000' OR id = 'guide\x1e"
                                            "0002'"},
                                           {"limit", 2}},
                                          false);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  ASSERT_EQ(answer.body["data"]["results"].size(), 2u);
  // Results follow insert order, so the second one is chunk 2 whichever way the OR is written.
  EXPECT_EQ(answer.body["data"]["results"][1]["text"],
            "Winter storage of hoses and sprinklers in the shed");
}

TEST_F(TableStoreTest, SchemaListsColumnKindsAndEmbeddingTargets) {
  // One value of each JSON type, since a column takes its kind from the values it is given.
  // InsertRows also asks for the two embedding targets, which the schema must list with the plain
  // columns.
  InsertRows({{{"id", "a"},
               {"text", "hello"},
               {"score_hint", 0.5},
               {"flag", true},
               {"tags", {"x"}},
               {"n", 3},
               {"empty", nullptr}}});
  const TableAnswer answer = store_->Schema();
  ASSERT_EQ(answer.status, 200);
  std::map<std::string, Json> columns;
  // Keyed by name, so the checks below do not depend on the order in which the columns are listed.
  for (const Json& column : answer.body["data"]["columns"]) columns[column["name"]] = column;
  EXPECT_EQ(columns["id"]["kind"], "text");
  EXPECT_EQ(columns["score_hint"]["kind"], "real");
  EXPECT_EQ(columns["flag"]["kind"], "boolean");
  EXPECT_EQ(columns["tags"]["kind"], "json");
  EXPECT_EQ(columns["n"]["kind"], "integer");
  // The dense target must report the model and vector length of the built-in embedding, because
  // Open was given no embedder.
  EXPECT_EQ(columns["dense_vector"], (Json{{"name", "dense_vector"},
                                           {"kind", "dense_vector"},
                                           {"source", "text"},
                                           {"model", kLocalEmbeddingModel},
                                           {"dimensions", kEmbeddingDims}}));
  EXPECT_EQ(columns["sparse_vector"]["kind"], "sparse_vector");
  // A key whose only value was null has no kind yet, so no column.
  EXPECT_EQ(columns.count("empty"), 0u);

  // The kinds matter when reading back: the boolean must return as true and not as 1, and the list
  // as a JSON array and not as its text.
  const TableAnswer scan = store_->Scan({{"projection", "flag, tags, n"}}, false);
  EXPECT_EQ(scan.body["data"]["results"][0], (Json{{"flag", true}, {"tags", {"x"}}, {"n", 3}}));
}

TEST_F(TableStoreTest, IndexedRowCountCountsRowsWithAnEmbedding) {
  // Asked before the first insert, the count is 0 with a normal answer, not an error.
  EXPECT_EQ(store_->IndexedRowCount().body["data"]["indexed_row_count"], 0);
  InsertLibrary();
  // A row without source text is stored but not indexed.
  InsertRows({{{"id", "bare"}}});
  const TableAnswer answer = store_->IndexedRowCount();
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  // Six rows are stored by now; the one without text is the difference.
  EXPECT_EQ(answer.body["data"]["indexed_row_count"], 5);
}

TEST_F(TableStoreTest, DataSurvivesReopening) {
  InsertLibrary();
  store_.reset();
  // Opened into a local variable while store_ stays empty. The local is destroyed when the test
  // body ends, before TearDown removes the directory.
  auto reopened = TableStore::Open(dir_ / "table.db");
  ASSERT_TRUE(reopened) << reopened.error();
  const TableAnswer answer = (*reopened)->Scan({{"projection", "tags"}, {"limit", 0}}, false);
  EXPECT_EQ(answer.status, 400);  // unknown column
  EXPECT_EQ((*reopened)
                ->Scan({{"projection", "metadata"}, {"limit", 0}}, false)
                .body["data"]["total_count"],
            5);
  // Seven columns: id, text, metadata, lang, seq and the two embedding targets. The refused scan
  // for "tags" above must not have added one.
  EXPECT_EQ((*reopened)->Schema().body["data"]["columns"].size(), 7u);
}

// One refused request: name labels a failure, and error_part is a piece of the message that must
// appear in the error. Matching a piece leaves the rest of the wording free to change.
struct BadInput {
  const char* name;
  Json request;
  const char* error_part;
};

TEST_F(TableStoreTest, BadInsertsAreRefusedWithWhatIsWrong) {
  // The rows go in first because the last two cases need a dense_vector column that already
  // exists, with its kind and its source column settled.
  InsertLibrary();
  // A list holding one target, the form embedding_config takes. Cases that are wrong elsewhere
  // share it, so that the target is not what gets them refused.
  const Json dense = {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}}};
  const BadInput cases[] = {
      {"not an object", Json::array(), "must be a JSON object"},
      {"no data", {{"embedding_source", "text"}, {"embedding_config", dense}}, "data must be"},
      {"empty data",
       {{"data", Json::array()}, {"embedding_source", "text"}, {"embedding_config", dense}},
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
      {"keys differing in case",
       {{"data", {{{"text", "a"}, {"Zed", 1}, {"zed", 2}}}},
        {"embedding_source", "text"},
        {"embedding_config", dense}},
       "differs only in case"},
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
  // The status alone would not show that a request was refused for the intended reason, so the
  // message is checked as well. The count after the loop shows that a refused insert leaves no
  // partial rows.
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
  // The cases cover the shape of the request, the type and range of its fields, and errors that
  // show up only once the SQL is prepared. Unknown columns must be named in the message whether
  // they stand in the projection or in the filter.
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

// Builds a valid request for one mode; tests then change single fields of it. The "dense" mode
// gets the dense part, "sparse" the sparse part, and "hybrid" both, plus the fusion settings. The
// mode string is not checked here: an unknown one would get both parts without fusion.
Json SearchRequest(const std::string& mode, const std::string& query, int top_k = 3) {
  Json request{{"search_mode", mode}, {"top_k", top_k}, {"projection", "id, text"}};
  if (mode != "sparse") {
    // The query text is sent as a list with one string in it. The column name must match the
    // target that InsertRows fills.
    request["dense"] = {
        {"column", "dense_vector"}, {"text", {query}}, {"parameters", {{"ef_search", 150}}}};
  }
  if (mode != "dense") {
    request["sparse"] = {
        {"column", "sparse_vector"}, {"text", {query}}, {"parameters", {{"k", 1.2}, {"b", 0.75}}}};
  }
  if (mode == "hybrid") request["fusion"] = {{"type", "rrf"}, {"parameters", {{"k", 60}}}};
  return request;
}

// Gives the same id as Chunk, provided seq is passed as four digits. Joining the pieces at run
// time avoids the hex escape swallowing the digits.
std::string ChunkId(const std::string& doc, const char* seq) { return doc + "\x1e" + seq; }

TEST_F(TableStoreTest, EachModeRanksTheExactWordMatchFirstAndHonoursFilterAndProjection) {
  InsertLibrary();
  for (const std::string mode : {"dense", "sparse", "hybrid"}) {
    SCOPED_TRACE(mode);
    TableAnswer answer = store_->Search(SearchRequest(mode, "sprinklers in the shed"));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    const Json& results = answer.body["data"]["results"];
    ASSERT_FALSE(results.empty());
    // Guide 2 is the one row that holds "sprinklers" and "shed", so word matching and vectors
    // should agree on it.
    EXPECT_EQ(results[0]["id"], ChunkId("guide", "0002"));
    EXPECT_EQ(results[0].size(), 3u) << results[0].dump();  // id, text, score
    // Scores may be equal but must not rise down the list, whichever scale the mode uses.
    for (std::size_t i = 1; i < results.size(); ++i) {
      EXPECT_GE(results[i - 1]["score"].get<double>(), results[i]["score"].get<double>());
    }

    // "pump" stands in guide 0 and guide 1, and "seq > 0" removes the first. Page is seq + 1, so a
    // row with page 1 would have passed the filter wrongly. Projecting metadata alone also shows
    // that a filter may use a column that is not returned.
    Json filtered = SearchRequest(mode, "pump", 5);
    filtered["filter"] = "seq > 0";
    filtered["projection"] = "metadata";
    answer = store_->Search(filtered);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    for (const Json& row : answer.body["data"]["results"]) {
      EXPECT_FALSE(row.contains("id"));
      EXPECT_NE(row["metadata"]["page"], 1) << "the filter let seq 0 through";
    }
    // Of the rows left by the filter, guide 1 alone holds the word, so it must lead in every mode.
    EXPECT_EQ(answer.body["data"]["results"][0]["metadata"]["doc_name"], "guide.pdf");
  }
}

// With the threshold lowered, the approximate index answers dense searches:
// what they see follows inserts, re-embedding updates and deletes, filters
// hold, and a reopened table builds the index again.
TEST_F(TableStoreTest, ApproximateDenseSearchFollowsCommittedRowsAndReopens) {
  TableLimits limits;
  // 300 rows go in and 257 remain after the deletes, so the table stays above this threshold
  // throughout. With the default limits the graph would be off and the test would not reach it.
  limits.approximate_from_rows = 100;
  Reopen(limits);
  // A fixed seed gives the same stream of random numbers on every run, so a failure can be
  // repeated.
  std::mt19937 random(4);
  const std::vector<std::string> words = {"amber",  "basalt", "cobalt", "dune",   "ember", "fjord",
                                          "garnet", "harbor", "indigo", "jasper", "kelp",  "lagoon",
                                          "marble", "nectar", "onyx",   "pebble"};
  // The version changes both made-up words: row 10 has "item10v0 code70" at first and "item10v1
  // code71" once updated. Since row * 7 + version is used, the code words of different rows cannot
  // meet while versions stay below 7.
  const auto text_of = [&](int row, int version) {
    // Each row has its own two made-up words, so its text finds it.
    std::string text = "item" + std::to_string(row) + "v" + std::to_string(version) + " code" +
                       std::to_string(row * 7 + version);
    for (int i = 0; i < 8; ++i) text += " " + words[random() % words.size()];
    return text;
  };
  std::map<int, std::string> texts;
  Json rows = Json::array();
  for (int row = 0; row < 300; ++row) {
    texts[row] = text_of(row, 0);
    rows.push_back(Chunk("doc", row, texts[row], row % 2 == 0 ? "en" : "de"));
  }
  InsertRows(rows);
  // Must build ids exactly as Chunk does, or no result would ever match its row.
  const auto id_of = [](int row) {
    char sequence[8];
    std::snprintf(sequence, sizeof(sequence), "%04d", row);
    return "doc\x1e" + std::string(sequence);
  };
  // Re-embed every tenth row; delete every seventh.
  std::map<int, std::string> old_texts;
  // Thirty rows, 0 to 290, get a new text. The text can be put between single quotes as it is,
  // because the made-up words contain none.
  for (int row = 0; row < 300; row += 10) {
    old_texts[row] = texts[row];
    texts[row] = text_of(row, 1);
    const TableAnswer answer =
        store_->Update({{"update_values", "text = '" + texts[row] + "'"},
                        {"update_condition", "seq = " + std::to_string(row)}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
  }
  // The remainder is 3 for 3, 10, 17 and so on up to 297, which makes 43 rows. Some, such as 10,
  // were updated just before, so a row changed and then deleted is covered too.
  const TableAnswer deleted = store_->Delete({{"delete_condition", "seq % 7 = 3"}});
  ASSERT_EQ(deleted.status, 200) << deleted.body.dump();
  // Repeats the delete in the test's own copy. For a row that was also updated, the newer text
  // replaces the first one in old_texts, so it is the last committed text that must no longer find
  // the row.
  for (auto it = texts.begin(); it != texts.end();) {
    if (it->first % 7 == 3) {
      old_texts[it->first] = it->second;
      it = texts.erase(it);
    } else {
      ++it;
    }
  }

  // Compares the store with the test's own copy and is run in four states of the index. The
  // answers must be right in all of them, because a search does not wait for the index to catch
  // up.
  const auto expect_committed_rows = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& [row, text] : texts) {
      // A sample that still reaches updated rows: 90 is a multiple of both 9 and 10 and is not
      // deleted, so it is looked up by its new text.
      if (row % 9 != 0) continue;
      Json request = SearchRequest("dense", text, 3);
      TableAnswer answer = store_->Search(request);
      ASSERT_EQ(answer.status, 200) << answer.body.dump();
      EXPECT_EQ(answer.body["data"]["results"][0]["id"], id_of(row)) << text;
      // A dense search ranks all rows that have a vector, so the total is the 257 remaining rows
      // although at most three are returned.
      EXPECT_EQ(answer.body["data"]["total_count"], texts.size());
      // A broad filter: half the rows.
      request["filter"] = row % 2 == 0 ? "lang = 'en'" : "lang = 'de'";
      answer = store_->Search(request);
      ASSERT_EQ(answer.status, 200) << answer.body.dump();
      EXPECT_EQ(answer.body["data"]["results"][0]["id"], id_of(row)) << text;
      for (const Json& result : answer.body["data"]["results"]) {
        // The first four characters of the id are "doc" and the separator. What is left, such as
        // "0042", is read as a decimal number and gives 42.
        const int seq = std::stoi(result["id"].get<std::string>().substr(4));
        EXPECT_EQ(seq % 2, row % 2) << "the filter let " << seq << " through";
      }
    }
    // A row deleted or re-embedded is not found by its old text.
    for (const auto& [row, old] : old_texts) {
      const TableAnswer answer = store_->Search(SearchRequest("dense", old, 1));
      ASSERT_EQ(answer.status, 200) << answer.body.dump();
      // A deleted row must not come back under its own id. A row with a new text may still be the
      // nearest, so there the score is checked: 0.9 is the bound that separates a merely similar
      // text from an old vector left in place.
      if (texts.count(row) == 0) {
        EXPECT_NE(answer.body["data"]["results"][0]["id"], id_of(row)) << old;
      } else {
        EXPECT_LT(answer.body["data"]["results"][0]["score"].get<double>(), 0.9) << old;
      }
    }
  };
  // Run straight after the writes, without waiting, so that rows the index has not taken in yet
  // must be found as well.
  expect_committed_rows("before the index holds the changes");
  store_->AwaitDenseIndexes();
  expect_committed_rows("index caught up");
  // The same limits are passed again; the defaults would turn the approximate search off for the
  // two checks that follow.
  Reopen(limits);
  expect_committed_rows("reopened, index building");
  store_->AwaitDenseIndexes();
  expect_committed_rows("reopened, index built");
}

TEST_F(TableStoreTest, SparseSearchFollowsCommittedRowsAndReopens) {
  std::mt19937 random(8);
  const std::vector<std::string> words = {"amber", "basalt", "cobalt", "dune",   "ember",
                                          "fjord", "garnet", "harbor", "indigo", "jasper"};
  const auto text_of = [&] {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 12);
    // The inner draw sets how far into the list the outer one may reach, so early words are common
    // and late ones rare: about 29% of the words are "amber" and 1% "jasper". Each word ends in a
    // space, which the recount below uses to match whole words.
    for (int i = 0; i < length; ++i) text += words[random() % (1 + random() % words.size())] + " ";
    return text;
  };
  std::map<int, std::string> texts;  // by seq; what the table holds
  // Two inserts of 150 rows, so the in-memory terms have to be carried from one commit to the
  // next.
  for (int part = 0; part < 2; ++part) {
    Json rows = Json::array();
    for (int seq = part * 150; seq < part * 150 + 150; ++seq) {
      texts[seq] = text_of();
      rows.push_back(Chunk("doc", seq, texts[seq], seq % 2 == 0 ? "en" : "de"));
    }
    InsertRows(rows);
  }
  for (int seq = 0; seq < 300; seq += 5) {
    texts[seq] = text_of();
    ASSERT_EQ(store_
                  ->Update({{"update_values", "text = '" + texts[seq] + "'"},
                            {"update_condition", "seq = " + std::to_string(seq)}})
                  .status,
              200);
  }
  // Clearing the text keeps the row in the table but takes it out of the full-text index, so it
  // leaves the expected texts as well. Row 1 is touched by neither the updates before nor the
  // delete after.
  ASSERT_EQ(
      store_->Update({{"update_values", "text = NULL"}, {"update_condition", "seq = 1"}}).status,
      200);
  texts.erase(1);
  ASSERT_EQ(store_->Delete({{"delete_condition", "seq % 7 = 3"}}).status, 200);
  std::erase_if(texts, [](const auto& entry) { return entry.first % 7 == 3; });

  std::vector<Json> requests;
  // Each request mixes its settings differently. For q = 7 the words are "harbor" and "cobalt",
  // top_k is 2, k is 1.2, b is 0.5 and there is no filter. The two words always differ, since q
  // and q * 3 + 1 cannot end in the same digit.
  for (int q = 0; q < 12; ++q) {
    const std::string a = words[q % words.size()], b = words[(q * 3 + 1) % words.size()];
    Json request = SearchRequest("sparse", a + " " + b, 1 + q % 6);
    request["sparse"]["parameters"] = {{"k", 0.4 * (q % 4)}, {"b", 0.25 * (q % 5)}};
    if (q % 3 == 0) request["filter"] = "lang = 'en'";
    requests.push_back(std::move(request));
  }
  // Runs the requests in order and returns the data part of each answer. It uses EXPECT because a
  // fatal ASSERT cannot be used in a function that returns a value.
  const auto answers = [&] {
    std::vector<Json> out;
    for (const Json& request : requests) {
      const TableAnswer answer = store_->Search(request);
      EXPECT_EQ(answer.status, 200) << answer.body.dump();
      out.push_back(answer.body["data"]);
    }
    return out;
  };
  const std::vector<Json> committed = answers();
  // Counts the matches again by plain text search over the test's own copy, independently of the
  // index. total_count is taken before top_k, so it must equal this count even when one result is
  // returned.
  for (std::size_t q = 0; q < requests.size(); ++q) {
    // Rows whose text holds either word (and that pass the filter).
    const std::string text = requests[q]["sparse"]["text"][0];
    const std::string a = text.substr(0, text.find(' ')), b = text.substr(text.find(' ') + 1);
    std::size_t expected = 0;
    for (const auto& [seq, row_text] : texts) {
      // The filter asks for lang 'en', which the rows with an even seq carry.
      if (requests[q].contains("filter") && seq % 2 != 0) continue;
      if (row_text.find(a + " ") != std::string::npos ||
          row_text.find(b + " ") != std::string::npos)
        ++expected;
    }
    EXPECT_EQ(committed[q]["total_count"], expected) << text;
    EXPECT_FALSE(committed[q]["results"].empty()) << text;
  }
  // Reopened: the full-text table answers until the terms are loaded, then
  // the terms loaded from it answer exactly as those kept through the writes.
  Reopen({});
  // Asked without waiting, so these answers may come from the full-text table. Their counts must
  // agree with the earlier ones; the full answers, scores included, are compared once the terms
  // are in memory.
  const std::vector<Json> while_loading = answers();
  store_->AwaitSparseIndexes();
  const std::vector<Json> reopened = answers();
  for (std::size_t q = 0; q < requests.size(); ++q) {
    EXPECT_EQ(reopened[q], committed[q]) << requests[q].dump();
    EXPECT_EQ(while_loading[q]["total_count"], committed[q]["total_count"]);
    EXPECT_EQ(while_loading[q]["results"].size(), committed[q]["results"].size());
  }
}

TEST_F(TableStoreTest, HangulTextIsFoundDenseAndSparse) {
  InsertLibrary();
  for (const std::string mode : {"dense", "sparse"}) {
    // The two words are not next to each other in the stored text, so the row has to be found by
    // its single words and not as one phrase.
    const TableAnswer answer = store_->Search(SearchRequest(mode, "토마토 요리법"));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["data"]["results"][0]["id"], ChunkId("recipes", "0001")) << mode;
  }
}

TEST_F(TableStoreTest, TotalCountIsMatchesBeforeTopK) {
  InsertLibrary();
  // Guide 0 and guide 1 hold the word. With top_k at 1 one of them is returned while the total
  // stays 2.
  const TableAnswer answer = store_->Search(SearchRequest("sparse", "pump", 1));
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["data"]["results"].size(), 1u);
  EXPECT_EQ(answer.body["data"]["total_count"], 2);
  // Words found nowhere give an empty answer, not an error.
  const TableAnswer none = store_->Search(SearchRequest("sparse", "zeppelin"));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body["data"]["results"], Json::array());
}

TEST_F(TableStoreTest, Bm25UsesTheKAndBItIsSent) {
  // The texts have 4, 2 and 2 words, which gives the average length of 8/3 used below. The third
  // row lacks "apple", but still counts towards the number of rows and the average.
  InsertRows({{{"id", "d1"}, {"text", "apple apple apple banana"}},
              {{"id", "d2"}, {"text", "apple cherry"}},
              {{"id", "d3"}, {"text", "kiwi melon"}}});
  // Gives the score of each row found, by id. The default top_k of 3 is enough for both matching
  // rows.
  auto scores = [&](double k, double b) {
    Json request = SearchRequest("sparse", "apple");
    request["sparse"]["parameters"] = {{"k", k}, {"b", b}};
    const TableAnswer answer = store_->Search(request);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    std::map<std::string, double> by_id;
    for (const Json& row : answer.body["data"]["results"]) by_id[row["id"]] = row["score"];
    return by_id;
  };
  // N = 3, two rows hold "apple", average length 8/3.
  const double idf = std::log(1.0 + (3 - 2 + 0.5) / (2 + 0.5));
  // The BM25 score of one term that stands f times in a text of the given length. The IDF is
  // ln(1.6), about 0.470. With k = 1.2 and b = 0.75, d1 gets 0.470 * 3 * 2.2 / (3 + 1.65), about
  // 0.667, and d2 gets 0.470 * 2.2 / (1 + 0.975), about 0.524.
  auto expected = [&](double f, double length, double k, double b) {
    return idf * f * (k + 1) / (f + k * (1 - b + b * length / (8.0 / 3.0)));
  };
  // The second pair has b = 0, where text length plays no part; the third has b = 1, where it
  // counts in full. A store that ignored the values sent would fail on at least two of the pairs.
  for (const auto& [k, b] : {std::pair{1.2, 0.75}, std::pair{2.0, 0.0}, std::pair{0.5, 1.0}}) {
    const auto by_id = scores(k, b);
    ASSERT_EQ(by_id.size(), 2u);
    EXPECT_NEAR(by_id.at("d1"), expected(3, 4, k, b), 1e-9) << k << " " << b;
    EXPECT_NEAR(by_id.at("d2"), expected(1, 2, k, b), 1e-9) << k << " " << b;
  }
  // k = 0 ignores term frequency: both rows score the IDF alone.
  const auto flat = scores(0.0, 0.75);
  EXPECT_NEAR(flat.at("d1"), flat.at("d2"), 1e-12);
}

TEST_F(TableStoreTest, HybridFusesRanksWithTheRrfKItIsSent) {
  InsertLibrary();
  Json request = SearchRequest("hybrid", "sprinklers in the shed");
  // Differs from the 60 that SearchRequest fills in. With 60 the top score would be 2/61, about
  // 0.033, instead of 2/11, about 0.182, so the check shows that the value sent is used.
  request["fusion"]["parameters"]["k"] = 10;
  const TableAnswer answer = store_->Search(request);
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  // First in both lists: 1/(10+1) twice.
  EXPECT_NEAR(answer.body["data"]["results"][0]["score"].get<double>(), 2.0 / 11.0, 1e-12);
}

TEST_F(TableStoreTest, BadSearchesAreRefused) {
  InsertLibrary();
  // Each request starts out valid and has one thing broken, so the error must come from that one
  // field.
  Json bad_k = SearchRequest("sparse", "pump");
  bad_k["sparse"]["parameters"]["k"] = -1;
  Json bad_b = SearchRequest("sparse", "pump");
  bad_b["sparse"]["parameters"]["b"] = 1.5;
  Json bad_b_type = SearchRequest("sparse", "pump");
  bad_b_type["sparse"]["parameters"]["b"] = "0.75";
  Json unknown_dense = SearchRequest("dense", "pump");
  unknown_dense["dense"]["column"] = "embedding";
  Json no_text = SearchRequest("dense", "pump");
  no_text["dense"]["text"] = Json::array();
  Json bad_fusion = SearchRequest("hybrid", "pump");
  bad_fusion["fusion"]["type"] = "linear";
  Json zero_top_k = SearchRequest("dense", "pump");
  zero_top_k["top_k"] = 0;
  Json bad_projection = SearchRequest("dense", "pump");
  // Names the real table, so the text would make sense as SQL; it must be refused because a
  // projection is a list of columns and nothing more.
  bad_projection["projection"] = "id FROM chunks";
  Json bad_filter = SearchRequest("sparse", "pump");
  bad_filter["filter"] = "nope = 1";
  const BadInput cases[] = {
      {"no mode", {{"top_k", 3}}, "search_mode must be"},
      {"bm25 k", bad_k, "sparse.parameters.k must be between"},
      {"bm25 b", bad_b, "sparse.parameters.b must be between"},
      {"bm25 b type", bad_b_type, "must be a number"},
      {"unknown column", unknown_dense, "unknown dense column 'embedding' (known: dense_vector)"},
      {"no text", no_text, "dense.text must be"},
      {"fusion type", bad_fusion, "fusion.type must be \"rrf\""},
      {"top_k", zero_top_k, "top_k must be at least 1"},
      {"projection", bad_projection, "a column list cannot carry FROM"},
      {"filter", bad_filter, "no such column: nope"},
  };
  for (const BadInput& c : cases) {
    const TableAnswer answer = store_->Search(c.request);
    EXPECT_EQ(answer.status, 400) << c.name;
    EXPECT_NE(answer.body["error"].get<std::string>().find(c.error_part), std::string::npos)
        << c.name << ": " << answer.body["error"];
  }
}

TEST_F(TableStoreTest, UpdateChangesRowsAndReembedsChangedText) {
  InsertLibrary();
  // Changing the source column must renew both embeddings in the same operation, as the searches
  // that follow run at once and without waiting.
  TableAnswer answer =
      store_->Update({{"update_values", "text = 'Volcano eruptions and lava flows'"},
                      {"update_condition",
                       "id = 'guide\x1e"
                       "0000'"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["data"]["updated_count"], 1);
  for (const std::string mode : {"dense", "sparse", "hybrid"}) {
    const TableAnswer found = store_->Search(SearchRequest(mode, "volcano lava"));
    ASSERT_EQ(found.status, 200) << found.body.dump();
    EXPECT_EQ(found.body["data"]["results"][0]["id"], ChunkId("guide", "0000")) << mode;
  }
  // The old words are gone from the full-text index.
  const TableAnswer old = store_->Search(SearchRequest("sparse", "irrigation"));
  EXPECT_EQ(old.body["data"]["total_count"], 0);

  // Without a condition every row is updated; text unchanged means nothing to re-embed.
  answer = store_->Update({{"update_values", "lang = upper(lang)"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["data"]["updated_count"], 5);
  EXPECT_EQ(store_->Scan({{"filter", "lang = 'KO'"}, {"projection", "id"}}, false)
                .body["data"]["total_count"],
            1);
  EXPECT_EQ(store_->IndexedRowCount().body["data"]["indexed_row_count"], 5);
}

TEST_F(TableStoreTest, DeleteRemovesRowsFromTableAndIndexes) {
  InsertLibrary();
  TableAnswer answer = store_->Delete({{"delete_condition", "lang = 'ko'"}});
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["data"]["deleted_count"], 1);
  // The deleted row was the one holding this word, so the full-text index must now report no
  // match.
  EXPECT_EQ(store_->Search(SearchRequest("sparse", "토마토")).body["data"]["total_count"], 0);
  EXPECT_EQ(store_->IndexedRowCount().body["data"]["indexed_row_count"], 4);
  // A request without a condition deletes all remaining rows. The delete after it finds an empty
  // table and reports 0 instead of an error.
  answer = store_->Delete(Json::object());
  EXPECT_EQ(answer.body["data"]["deleted_count"], 4);
  EXPECT_EQ(store_->IndexedRowCount().body["data"]["indexed_row_count"], 0);
  EXPECT_EQ(store_->Delete({{"delete_condition", "1 = 1"}}).body["data"]["deleted_count"], 0);
}

// SQL that tries to leave its place or do more than read (or update) the rows.
TEST_F(TableStoreTest, RefusedSqlLeavesTheTableIntact) {
  InsertLibrary();
  // Holds the call itself and not a request, so that scans, updates and deletes can share one list
  // and one loop.
  struct Case {
    const char* name;
    std::function<TableAnswer()> call;
    const char* error_part;
  };
  auto scan = [&](Json request) {
    // The request is captured by value because the parameter is gone by the time the loop makes
    // the call.
    return [this, request] { return store_->Scan(request, false); };
  };
  auto update = [&](Json request) { return [this, request] { return store_->Update(request); }; };
  auto erase = [&](Json request) { return [this, request] { return store_->Delete(request); }; };
  const Case cases[] = {
      {"second statement", scan({{"filter", "1=1; DROP TABLE chunks"}}), "only one SQL statement"},
      {"line comment", scan({{"filter", "lang = 'en' --"}}), "comments are not allowed"},
      {"block comment", scan({{"projection", "id /* x"}}), "comments are not allowed"},
      {"escaping brackets", scan({{"filter", "1) OR (1"}}), "unbalanced brackets"},
      {"open bracket", erase({{"delete_condition", "(lang = 'en'"}}), "unbalanced brackets"},
      {"unterminated quote", scan({{"filter", "lang = 'en"}}), "unterminated quote"},
      {"other table", scan({{"filter", "id IN (SELECT name FROM sqlite_master)"}}),
       "reading the table 'sqlite_master' is not allowed"},
      {"pragma function",
       scan({{"filter", "id IN (SELECT name FROM pragma_table_info('chunks'))"}}),
       "reading that table is not allowed"},
      {"load_extension", scan({{"filter", "load_extension('/tmp/x.so') IS NULL"}}),
       "load_extension() is not allowed"},
      {"parameter", scan({{"filter", "id = ?"}}), "parameters"},
      {"set with where", update({{"update_values", "text = 'x' WHERE lang = 'en'"}}),
       "a SET list cannot carry its own WHERE"},
      {"set then statement", update({{"update_values", "text = 'x'; DELETE FROM chunks"}}),
       "only one SQL statement"},
      {"set an embedding", update({{"update_values", "dense_vector = NULL"}}),
       "the column 'dense_vector' cannot be set"},
      {"set the row key", update({{"update_values", "_row = _row + 100"}}), "cannot be set"},
      {"set rowid", update({{"update_values", "rowid = 100"}}), "the row key cannot be set"},
      {"set OID", update({{"update_values", "OID = 3"}}), "the row key cannot be set"},
      {"set _rowid_", update({{"update_values", "text = 'x', _RowId_ = 7"}}),
       "the row key cannot be set"},
      {"parameter in set list", update({{"update_values", "text = ?1"}}), "parameters"},
      {"parameter in projection", scan({{"projection", "id, ?1"}}), "parameters"},
      {"named parameter", scan({{"filter", "id = :id"}}), "parameters"},
      {"json_each", scan({{"filter", "id IN (SELECT value FROM json_each('[1]'))"}}),
       "reading the table 'json_each' is not allowed"},
      {"dbstat", scan({{"filter", "id IN (SELECT name FROM dbstat)"}}),
       "reading the table 'dbstat' is not allowed"},
      {"fts shadow", scan({{"filter", "id IN (SELECT id FROM _fts_5_data)"}}),
       "reading the table '_fts_5_data' is not allowed"},
      {"condition escapes", erase({{"delete_condition", "1=1) OR (1=1"}}), "unbalanced brackets"},
  };
  for (const Case& c : cases) {
    const TableAnswer answer = c.call();
    EXPECT_EQ(answer.status, 400) << c.name << ": " << answer.body.dump();
    EXPECT_EQ(answer.body["success"], false) << c.name;
    EXPECT_NE(answer.body["error"].get<std::string>().find(c.error_part), std::string::npos)
        << c.name << ": " << answer.body["error"];
  }
  // Several of the cases contain a DROP, DELETE or SET. The same five rows and the unchanged first
  // text show that no part of them ran.
  const TableAnswer after = store_->Scan({{"projection", "text"}, {"limit", 0}}, false);
  EXPECT_EQ(after.body["data"]["total_count"], 5);
  EXPECT_EQ(after.body["data"]["results"][0]["text"],
            "Installing the garden irrigation pump step by step");
}

TEST_F(TableStoreTest, ConcurrentWritesAndReadsLoseNothing) {
  InsertLibrary();
  std::vector<std::thread> threads;
  // The threads just count failures; the counter is checked once, after they have been joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and lives until the threads are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const TableAnswer answer = store_->Insert(
            {{"data",
              {Chunk("doc" + std::to_string(t), i, "concurrent text " + std::to_string(i), "en")}},
             {"embedding_source", "text"},
             {"embedding_config",
              {{{"embedding_type", "dense"}, {"embedding_target", "dense_vector"}}}}});
        if (answer.status != 200) ++failures;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (store_->Search(SearchRequest("hybrid", "concurrent text")).status != 200) ++failures;
        if (store_->Scan({{"projection", "id"}}, false).status != 200) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Five library rows and four writers with ten rows each make 45. A lost or doubled insert would
  // change the total.
  EXPECT_EQ(store_->Scan({{"projection", "id"}, {"limit", 0}}, false).body["data"]["total_count"],
            45);
}

TEST_F(TableStoreTest, RowKeyAliasesCannotMoveARowAwayFromItsIndexEntries) {
  InsertRows({Chunk("a", 0, "cherry blossom in spring", "en"),
              Chunk("a", 1, "a ripe banana for lunch", "en")});
  // Three spellings of the row key, set to a constant or to an expression. The index entries of a
  // row are found through that key, so moving it would part the row from them.
  for (const char* set : {"rowid = 100", "oid = _row + 1", "_ROWID_ = 7"}) {
    const TableAnswer answer =
        store_->Update({{"update_values", set}, {"update_condition", "seq = 0"}});
    EXPECT_EQ(answer.status, 400) << set << ": " << answer.body.dump();
  }
  // After the refused updates the row must still be found with its own text, through both kinds of
  // index.
  for (const char* mode : {"sparse", "dense", "hybrid"}) {
    const TableAnswer found = store_->Search(SearchRequest(mode, "cherry blossom", 1));
    ASSERT_EQ(found.status, 200) << found.body.dump();
    EXPECT_EQ(found.body["data"]["results"][0]["text"], "cherry blossom in spring") << mode;
  }
}

// A condition whose recursive part never ends: it runs until stopped.
constexpr char kEndless[] =
    "seq IN (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
    "SELECT i FROM n WHERE i < 0)";

TEST_F(TableStoreTest, StatementsStopAtTheTimeLimitAndTheWriteLockIsFreed) {
  TableLimits limits;
  // Short enough to keep the test quick, and part of the expected message, which names the limit
  // in milliseconds.
  limits.statement_time = std::chrono::milliseconds(300);
  Reopen(limits);
  InsertLibrary();
  const TableAnswer scan = store_->Scan({{"filter", kEndless}}, false);
  EXPECT_EQ(scan.status, 400) << scan.body.dump();
  EXPECT_NE(scan.body["error"].get<std::string>().find("query time limit of 300 ms"),
            std::string::npos)
      << scan.body.dump();
  // A search is stopped by the same limit, here while it applies its filter.
  Json search = SearchRequest("hybrid", "pump");
  search["filter"] = kEndless;
  EXPECT_EQ(store_->Search(search).status, 400);
  const TableAnswer erase = store_->Delete({{"delete_condition", kEndless}});
  EXPECT_EQ(erase.status, 400) << erase.body.dump();
  // The stopped delete let go of the write lock and changed nothing.
  InsertRows(Json::array({Chunk("more", 0, "after the stopped delete", "en")}));
  EXPECT_EQ(store_->Scan({{"limit", 0}}, false).body["data"]["total_count"], 6);
}

TEST_F(TableStoreTest, StatementsStopWhenTheClientGoesOrTheStoreStops) {
  InsertLibrary();
  std::atomic<bool> gone{false};
  // Plays the client that leaves while its request runs. The default limit of 30 seconds is far
  // off, so what ends the update has to be the cancel check.
  std::thread leave([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gone = true;
  });
  const TableAnswer abandoned =
      store_->Update({{"update_values", "text = 'x'"}, {"update_condition", kEndless}},
                     [&] { return gone.load(); });
  leave.join();
  EXPECT_EQ(abandoned.status, 400);
  EXPECT_NE(abandoned.body["error"].get<std::string>().find("the client closed the connection"),
            std::string::npos)
      << abandoned.body.dump();

  TableAnswer running;
  // The scanner writes its answer into running, which may be read only after the join.
  std::thread scanner([&] { running = store_->Scan({{"filter", kEndless}}, false); });
  // Gives the scan time to get going, so that Stop meets a running statement. Should the thread
  // start late, the scan is refused with the same 503.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  store_->Stop();
  scanner.join();
  EXPECT_EQ(running.status, 503) << running.body.dump();
  EXPECT_EQ(store_->Schema().status, 200);  // metadata needs no statement
  // Stopping is lasting: a scan asked for afterwards is turned away even though it would have
  // finished at once.
  const TableAnswer later = store_->Scan({}, false);
  EXPECT_EQ(later.status, 503);
  EXPECT_EQ(later.body["error"], "the gateway is shutting down");
}

TEST_F(TableStoreTest, OneRequestsMemoryIsBounded) {
  TableLimits limits;
  // One MiB for a single value, 4000 bytes for a whole answer and 8 words for a query: three
  // separate limits, each exceeded by one of the requests below.
  limits.max_value_bytes = 1 << 20;
  limits.max_answer_bytes = 4000;
  limits.max_query_words = 8;
  Reopen(limits);
  InsertLibrary();
  const TableAnswer big_value =
      store_->Scan({{"projection", "zeroblob(100000000) AS z"}, {"limit", 1}}, false);
  EXPECT_EQ(big_value.status, 400) << big_value.body.dump();
  EXPECT_NE(big_value.body["error"].get<std::string>().find("length limit"), std::string::npos)
      << big_value.body.dump();
  const TableAnswer big_answer =
      store_->Scan({{"projection", "zeroblob(1000) AS z"}, {"limit", 0}}, false);
  EXPECT_EQ(big_answer.status, 413) << big_answer.body.dump();
  EXPECT_NE(big_answer.body["error"].get<std::string>().find("limit of 4000 bytes"),
            std::string::npos);
  std::string many_words;
  // Nine different words, word0 to word8, are one more than allowed. The dense mode must refuse
  // them too, although the limit is described for sparse queries.
  for (int i = 0; i < 9; ++i) many_words += "word" + std::to_string(i) + " ";
  for (const char* mode : {"sparse", "dense", "hybrid"}) {
    const TableAnswer answer = store_->Search(SearchRequest(mode, many_words));
    EXPECT_EQ(answer.status, 400) << mode;
    EXPECT_NE(answer.body["error"].get<std::string>().find("more than 8 distinct words"),
              std::string::npos)
        << answer.body.dump();
  }
  // Repeats of a word count once.
  EXPECT_EQ(store_->Search(SearchRequest("sparse", "pump pump pump pump pump pump pump pump pump"))
                .status,
            200);
}

TEST_F(TableStoreTest, ColumnsStopAtTheirLimitWithAClearError) {
  TableLimits limits;
  limits.max_columns = 8;  // id, text, metadata, two targets, three more
  Reopen(limits);
  // This row fills the table to its limit: metadata is not given here but exists from the start,
  // so c1, c2 and c3 are columns six to eight.
  InsertRows(Json::array({{{"id", "a"}, {"text", "x"}, {"c1", 1}, {"c2", 2}, {"c3", 3}}}));
  // c4 would be the ninth column. The empty embedding_config is valid, so the column limit is the
  // reason for the refusal.
  const TableAnswer over = store_->Insert({{"data", {{{"text", "y"}, {"c4", 4}}}},
                                           {"embedding_source", "text"},
                                           {"embedding_config", Json::array()}});
  EXPECT_EQ(over.status, 400);
  EXPECT_NE(over.body["error"].get<std::string>().find("limit of 8 columns"), std::string::npos)
      << over.body.dump();
  // Rows within the known columns still go in.
  InsertRows(Json::array({{{"id", "b"}, {"text", "z"}, {"c3", 5}}}));
}

TEST_F(TableStoreTest, ANewTableAnswersTheToolsDefaults) {
  // Nothing has been inserted, yet the requests name id, text and both embedding columns. A new
  // table must therefore know these names and answer with an empty list instead of an unknown
  // column.
  for (const char* mode : {"sparse", "dense", "hybrid"}) {
    const TableAnswer answer = store_->Search(SearchRequest(mode, "anything"));
    ASSERT_EQ(answer.status, 200) << mode << ": " << answer.body.dump();
    EXPECT_EQ(answer.body["data"]["results"], Json::array());
    EXPECT_EQ(answer.body["data"]["total_count"], 0);
  }
  // The id is a number here, unlike the text ids elsewhere, and must come back as a number. The
  // row gives no metadata, so that column reads as null.
  InsertRows(Json::array({{{"id", 7}, {"text", "only an id and a text"}}}));
  const TableAnswer scan = store_->Scan({{"projection", "id, text, metadata"}}, false);
  ASSERT_EQ(scan.status, 200) << scan.body.dump();
  EXPECT_EQ(scan.body["data"]["results"][0],
            (Json{{"id", 7}, {"text", "only an id and a text"}, {"metadata", nullptr}}));
  // The first value of a preset column still decides its kind.
  InsertRows(Json::array({{{"id", 8}, {"text", "t"}, {"metadata", {{"page", 2}}}}}));
  const TableAnswer meta = store_->Scan({{"projection", "metadata"}, {"filter", "id = 8"}}, false);
  EXPECT_EQ(meta.body["data"]["results"][0]["metadata"], (Json{{"page", 2}}));
  const Json columns = store_->Schema().body["data"]["columns"];
  // Looks for the column's whole entry in the printed schema. The closing brace is part of the
  // text searched for, so the entry must hold name and kind and nothing after them.
  EXPECT_NE(columns.dump().find(Json{{"name", "metadata"}, {"kind", "json"}}.dump()),
            std::string::npos)
      << columns.dump();
  // Blank or punctuation-only text matches nothing: refused in every mode.
  for (const char* mode : {"sparse", "dense", "hybrid"}) {
    const TableAnswer answer = store_->Search(SearchRequest(mode, " ?!. "));
    EXPECT_EQ(answer.status, 400) << mode;
    EXPECT_NE(answer.body["error"].get<std::string>().find("has no words to search for"),
              std::string::npos)
        << answer.body.dump();
  }
}

TEST_F(TableStoreTest, ScansKeepValueTypesWhileInsertsAddColumns) {
  InsertRows(Json::array({Chunk("seed", 0, "first", "en")}));
  std::atomic<bool> done{false};
  std::atomic<int> mistyped{0};
  // Scans without a pause while the main thread adds columns. A scan that saw new columns but used
  // an older list of their kinds would return an object as text or a flag as a number.
  std::thread reader([&] {
    while (!done) {
      const TableAnswer answer = store_->Scan({{"limit", 0}}, false);
      for (const Json& row : answer.body["data"]["results"]) {
        for (const auto& [key, value] : row.items()) {
          // rfind with position 0 tests whether the key starts with the prefix. Null is allowed
          // because a row has no value in the columns that other rows brought in.
          if (key.rfind("obj", 0) == 0 && !value.is_null() && !value.is_object()) ++mistyped;
          if (key.rfind("flag", 0) == 0 && !value.is_null() && !value.is_boolean()) ++mistyped;
        }
      }
    }
  });
  // Each insert adds two new columns, 300 in all, which together with those already there stays
  // below the default limit of 1000.
  for (int i = 0; i < 150; ++i) {
    InsertRows(Json::array({{{"text", "row " + std::to_string(i)},
                             {"obj" + std::to_string(i), {{"n", i}}},
                             {"flag" + std::to_string(i), true}}}));
  }
  // Must be set before the join, or the reader would loop for ever. A failed insert leaves just
  // InsertRows, so this line is reached even then.
  done = true;
  reader.join();
  EXPECT_EQ(mistyped.load(), 0);
}

}  // namespace
}  // namespace tarnwick::local_gateway
