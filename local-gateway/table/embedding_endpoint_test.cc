/*
 * Checks the HTTP embedder by itself and beneath a TableStore, against a fake server that answers
 * from a small word-to-dimension model. Texts go from an insert, update or dense search through
 * the embedder to the fake, and the tests compare both what comes back and the requests the fake
 * recorded. A test acts as a failing or changed server by registering another handler or setting
 * `dims_` between calls. Opening one file again with another embedder shows what the table
 * remembers of its model; the earlier store is closed first.
 */
#include "embedding_endpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "fake_gateway.h"
#include "refusing_port.h"
#include "table_store.h"
#include "text_embedding.h"

namespace tarnwick::local_gateway {
namespace {

using tarnwick::testing::FakeGateway;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A stand-in model: words of one meaning share a dimension, which no hashing
// of spellings can do, so a search that finds "automobile" for "car" went
// through the model. Other words spread over the remaining dimensions. The
// vectors are not unit length, and the answer lists them in reverse order
// with their index, as a server may.
Json FakeModelAnswer(const Json& input, int dims) {
  static const std::map<std::string, int> kMeaning = {
      {"car", 0},  {"automobile", 0}, {"kitten", 1}, {"cat", 1},
      {"loaf", 2}, {"bread", 2},      {"river", 3},  {"stream", 3}};
  Json data = Json::array();
  // The test compares before it decrements, so the unsigned `i` runs from size - 1 down to 0
  // without wrapping, and an empty input gives an empty list.
  for (std::size_t i = input.size(); i-- > 0;) {
    std::vector<double> vector(static_cast<std::size_t>(dims), 0.0);
    std::istringstream words(input[i].get<std::string>());
    for (std::string word; words >> word;) {
      const auto it = kMeaning.find(word);
      // Words outside the map go to dimensions 4 to dims - 1: with 8 dimensions, to one of 4, 5, 6
      // and 7. They may share one with each other but not with a meaning. `dims` must be above 4,
      // since at 4 the modulus would be zero.
      const std::size_t d = it != kMeaning.end() ? static_cast<std::size_t>(it->second)
                                                 : 4 + std::hash<std::string>()(word) % (dims - 4);
      // Every occurrence adds 3, so "car" alone gives a vector of length 3 and "car automobile"
      // one of length 6; a text without words stays all zero.
      vector[d] += 3.0;
    }
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vector}});
  }
  return {{"object", "list"}, {"data", data}, {"model", "fake"}};
}

// Squares are summed in double, so that a tolerance of 1e-6 measures the vector's rounding and not
// that of the sum.
double Norm(const std::vector<float>& vector) {
  double sum = 0;
  for (float v : vector) sum += static_cast<double>(v) * v;
  return std::sqrt(sum);
}

// Stores are locals of the test bodies, so they are closed before TearDown removes the directory
// their files lie in.
class EmbeddingModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at once out of each other's files. The
    // fixture only names the directory; opening a store has to create it.
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-embedding-" + std::to_string(std::random_device()()));
    ServeModel();
  }
  // A missing directory is no error for remove_all, so a test that opened no store ends normally.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The fake model answers with vectors of dims_ dimensions.
  void ServeModel() {
    // `dims_` is read at each request, so a test changes the vector length without registering
    // again. Calling this a second time puts the model back after a test has replaced the handler.
    endpoint_.Handle(
        "POST", "/v1/embeddings", [this](const httplib::Request& req, httplib::Response& res) {
          const Json body = Json::parse(req.body);
          res.set_content(FakeModelAnswer(body["input"], dims_.load()).dump(), "application/json");
        });
  }

  // A time limit that no answer of the fake reaches, even under a sanitizer;
  // the failure cases shorten it to see it run out.
  EmbeddingEndpointConfig Config(
      const std::string& model = "fake-embed",
      std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const {
    // `batch_size` keeps its default of 64, on which the batch counts expected of the 130-text
    // insert rest.
    EmbeddingEndpointConfig config;
    config.url = endpoint_.base_url();
    config.model = model;
    config.api_key = "secret-key";
    config.timeout = timeout;
    return config;
  }

  // On failure this marks the test failed and returns null, which Open takes as the built-in local
  // embedding; callers that go on without a check would then run on that one.
  static std::shared_ptr<const Embedder> Model(const EmbeddingEndpointConfig& config) {
    auto made = MakeEndpointEmbedder(config);
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }

  // A null `embedder` selects the built-in local embedding. The default file name lets a second
  // Open in the same test reach the table the first one made.
  tl::expected<std::unique_ptr<TableStore>, std::string> Open(
      std::shared_ptr<const Embedder> embedder, bool reembed = false,
      const std::string& file = "table.db") {
    return TableStore::Open(dir_ / file, {}, std::move(embedder), reembed);
  }

  // `n` is the text's position within this call, which the update conditions use: "n = 1" picks
  // the second text. It starts at 0 again in each call.
  static TableAnswer Insert(TableStore& store, const std::vector<std::string>& texts) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < texts.size(); ++i) rows.push_back({{"n", i}, {"text", texts[i]}});
    return store.Insert({{"data", rows},
                         {"embedding_source", "text"},
                         {"embedding_config",
                          {{{"embedding_type", "dense"}, {"embedding_target", "vec"}},
                           {{"embedding_type", "sparse"}, {"embedding_target", "words"}}}}});
  }

  static TableAnswer DenseSearch(TableStore& store, const std::string& text) {
    return store.Search({{"search_mode", "dense"},
                         {"top_k", 1},
                         {"projection", "text, vec"},
                         {"dense", {{"column", "vec"}, {"text", {text}}}}});
  }

  // The text of the best dense match; fails the test when the search fails.
  static std::string BestMatch(TableStore& store, const std::string& text) {
    // The early return keeps [0] off an empty result list, and its empty string then fails the
    // caller's comparison.
    const TableAnswer answer = DenseSearch(store, text);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    if (answer.status != 200 || answer.body["data"]["results"].empty()) return "";
    return answer.body["data"]["results"][0]["text"].get<std::string>();
  }

  // A limit of 0 asks for no rows to be listed; the count comes from total_count, which covers the
  // whole table.
  static std::int64_t RowCount(TableStore& store) {
    const TableAnswer answer = store.Scan({{"projection", "text"}, {"limit", 0}}, false);
    return answer.body["data"]["total_count"].get<std::int64_t>();
  }

  FakeGateway endpoint_;
  std::filesystem::path dir_;
  // Atomic because the test body writes it while the fake's handler reads it on a server thread.
  std::atomic<int> dims_{8};
};

TEST(EmbeddingsRequestUrlTest, WithOrWithoutTheApiVersion) {
  // What the path ends in decides how much is added: "/serve" gets "/v1/embeddings", "/v1" only
  // "/embeddings", and a full path nothing. A trailing slash must not end up doubled.
  const std::pair<std::string, std::string> kAccepted[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/embeddings"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1/embeddings"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1/embeddings"},
      {"https://models.internal/v1/", "https://models.internal/v1/embeddings"},
      {"http://127.0.0.1:11434/api/v1/embeddings", "http://127.0.0.1:11434/api/v1/embeddings"},
      {"http://[::1]:9000/serve", "http://[::1]:9000/serve/v1/embeddings"},
  };
  for (const auto& [given, used] : kAccepted) {
    auto url = EmbeddingsRequestUrl(given);
    ASSERT_TRUE(url) << given << ": " << url.error();
    EXPECT_EQ(*url, used) << given;
  }
  const std::pair<std::string, std::string> kRefused[] = {
      {"127.0.0.1:8080", "must start with http:// or https://"},
      {"ftp://host/v1", "must start with http:// or https://"},
      {"http://", "names no host"},
      {"http://host/v1?x=1", "must not carry a query"},
      {"http://user:pw@host/v1", "must not carry a user or password"},
  };
  for (const auto& [given, why] : kRefused) {
    auto url = EmbeddingsRequestUrl(given);
    ASSERT_FALSE(url) << given;
    EXPECT_THAT(url.error(), HasSubstr(why)) << given;
  }
}

TEST_F(EmbeddingModelTest, VectorsComeInOrderOfTheTextsAndOfUnitLength) {
  auto model = Model(Config());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->ModelName(), "fake-embed");
  auto vectors = model->Embed({"car", "kitten", "loaf"});
  ASSERT_TRUE(vectors) << vectors.error().message;
  ASSERT_EQ(vectors->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ((*vectors)[i].size(), 8u);
    EXPECT_NEAR(Norm((*vectors)[i]), 1.0, 1e-6);
    // The three words belong to dimensions 0, 1 and 2, so text i must have its whole length in
    // dimension i. Had the embedder kept the fake's reversed order, vector 0 would be that of
    // "loaf", with its 1 in dimension 2.
    EXPECT_FLOAT_EQ((*vectors)[i][i], 1.0f) << "text " << i;
  }
  const auto request = endpoint_.last_request();
  EXPECT_EQ(request.header("authorization"), "Bearer secret-key");
  // The whole body is compared, so an additional field in the request fails here too.
  EXPECT_EQ(Json::parse(request.body),
            Json({{"model", "fake-embed"}, {"input", {"car", "kitten", "loaf"}}}));
}

TEST_F(EmbeddingModelTest, InsertUpdateAndDenseSearchUseTheModel) {
  auto opened = Open(Model(Config()));
  ASSERT_TRUE(opened) << opened.error();
  TableStore& store = **opened;
  // 130 texts: two full batches of 64 and one of 2.
  std::vector<std::string> texts = {"my automobile is red", "the kitten sleeps",
                                    "fresh loaf from the baker"};
  while (texts.size() < 130) texts.push_back("filler number " + std::to_string(texts.size()));
  const TableAnswer inserted = Insert(store, texts);
  ASSERT_EQ(inserted.status, 200) << inserted.body.dump();

  // Collected before the searches, since each of them adds a request of its own.
  std::vector<std::size_t> batches;
  for (const auto& request : endpoint_.requests()) {
    EXPECT_EQ(request.path, "/v1/embeddings");
    batches.push_back(Json::parse(request.body)["input"].size());
  }
  // The order is checked as well: the batches must arrive one after another, the short one last.
  EXPECT_THAT(batches, ::testing::ElementsAre(64u, 64u, 2u));

  // Only the automobile row has a share in dimension 0. If its other three words fall in different
  // dimensions, its unit vector holds 0.5 there; if all three share one, 3 / sqrt(9 + 81), about
  // 0.32. Every other row scores about 0 for "car".
  EXPECT_EQ(BestMatch(store, "car"), "my automobile is red");
  EXPECT_EQ(BestMatch(store, "cat"), "the kitten sleeps");
  EXPECT_EQ(BestMatch(store, "bread"), "fresh loaf from the baker");
  EXPECT_EQ(Json::parse(endpoint_.last_request().body)["input"], Json({"bread"}));
  // Stored as the dense search compares them: unit length (the model gave
  // lengths of 3 and more), give or take the byte per value they are kept at.
  const TableAnswer found = DenseSearch(store, "car");
  EXPECT_NEAR(Norm(found.body["data"]["results"][0]["vec"].get<std::vector<float>>()), 1.0, 0.01);

  // Row 1 was "the kitten sleeps", with nothing in dimension 3. "river" finds it afterwards
  // because the update sent the new text, and that text alone, to the model.
  const TableAnswer updated = store.Update(
      {{"update_values", "text = 'a stream in the valley'"}, {"update_condition", "n = 1"}});
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_EQ(Json::parse(endpoint_.last_request().body)["input"], Json({"a stream in the valley"}));
  EXPECT_EQ(BestMatch(store, "river"), "a stream in the valley");

  const Json schema = store.Schema().body["data"]["columns"];
  const auto vec =
      std::find_if(schema.begin(), schema.end(), [](const Json& c) { return c["name"] == "vec"; });
  ASSERT_NE(vec, schema.end());
  // No setting gives the vector length, so the 8 in the schema was learned from the model's
  // answers.
  EXPECT_EQ((*vec)["model"], "fake-embed");
  EXPECT_EQ((*vec)["dimensions"], 8);
}

TEST_F(EmbeddingModelTest, EndpointFailuresRefuseTheWriteWhole) {
  const std::string url = endpoint_.base_url() + "/v1/embeddings";
  const std::string prefix = "embedding endpoint " + url + " (model 'fake-embed'): ";
  // The body is captured by value because the handler runs long after this call's parameters are
  // gone.
  const auto reply = [](int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    };
  };
  const Json vector8 = std::vector<double>(8, 1.0);
  const Json vector7 = std::vector<double>(7, 1.0);
  struct Case {
    std::string name;
    FakeGateway::Handler handler;
    // What the store answers, not the endpoint: a 500, a 404 and a 200 with an unusable body all
    // become 502.
    int status;
    std::string message;
  };
  // The vectors here carry no "index", yet the complaint expected is about count or length, so a
  // missing index is not refused by itself. In the plain-text case the trailing newline is dropped
  // from the message.
  const Case kCases[] = {
      {"error status with a message",
       reply(500, R"({"error":{"message":"model not loaded","type":"server_error"}})"), 502,
       prefix + "answered HTTP 500: model not loaded"},
      {"error status with plain text", reply(404, "no such model\n"), 502,
       prefix + "answered HTTP 404: no such model"},
      {"not JSON", reply(200, "<html>"), 502,
       prefix + "the answer is not an embeddings list: it is not JSON"},
      {"no data", reply(200, R"({"object":"list"})"), 502,
       prefix + "the answer is not an embeddings list: no \"data\" array"},
      {"a vector of strings",
       reply(200,
             Json{{"data",
                   {{{"embedding", "AAAA"}}, {{"embedding", vector8}}, {{"embedding", vector8}}}}}
                 .dump()),
       502,
       prefix + "the answer is not an embeddings list: data[0].embedding is not a non-empty "
                "array of numbers"},
      {"too few vectors",
       reply(200, Json{{"data", {{{"embedding", vector8}}, {{"embedding", vector8}}}}}.dump()), 502,
       prefix + "gave 2 vectors for 3 texts"},
      {"lengths differ",
       reply(200,
             Json{{"data",
                   {{{"embedding", vector8}}, {{"embedding", vector7}}, {{"embedding", vector8}}}}}
                 .dump()),
       502, prefix + "gave vectors of 8 and 7 dimensions for one request"},
  };
  // The time limit, on a store of its own: the other cases keep the long
  // limit, so that a slow answer of a loaded machine is not taken for one.
  {
    // Sleeps twice the 2000 ms limit, so the client gives up first and the store reports 504, not
    // the 502 that the "{}" body would earn.
    endpoint_.Handle("POST", "/v1/embeddings", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(4000));
      res.set_content("{}", "application/json");
    });
    auto slow =
        Open(Model(Config("fake-embed", std::chrono::milliseconds(2000))), false, "slow.db");
    ASSERT_TRUE(slow) << slow.error();
    const TableAnswer answer = Insert(**slow, {"car one", "car two", "car three"});
    EXPECT_EQ(answer.status, 504);
    EXPECT_EQ(answer.body,
              Json({{"success", false},
                    {"error", prefix + "no answer within the time limit of 2000 ms"}}));
    EXPECT_EQ(RowCount(**slow), 0);
  }
  auto opened = Open(Model(Config()));
  ASSERT_TRUE(opened) << opened.error();
  TableStore& store = **opened;
  for (const Case& c : kCases) {
    // Registering on the same path replaces the previous handler, so a single store meets every
    // fault in turn, and a count of 0 after each shows that none left a row behind.
    endpoint_.Handle("POST", "/v1/embeddings", c.handler);
    const TableAnswer answer = Insert(store, {"car one", "car two", "car three"});
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, Json({{"success", false}, {"error", c.message}})) << c.name;
    EXPECT_EQ(RowCount(store), 0) << c.name;
  }

  // A down endpoint, for a write and for a dense search.
  ServeModel();
  // Shows the store still works after the failures, and leaves the one row that the update and the
  // search below need.
  ASSERT_EQ(Insert(store, {"car one"}).status, 200);
  tarnwick::testing::RefusingPort refusing;
  EmbeddingEndpointConfig down = Config();
  down.url = refusing.url();
  // Closes the file before it is opened again; `store` refers to the destroyed object from here on
  // and must not be used.
  opened->reset();
  auto reopened = Open(Model(down));
  // Opening succeeds with nothing listening at the URL: the model name matches the table's, and
  // the endpoint is needed only when a text has to be embedded.
  ASSERT_TRUE(reopened) << reopened.error();
  const Json update = {{"update_values", "text = 'a red car'"}, {"update_condition", "n = 0"}};
  // All three calls run, left to right, before the first check.
  for (const TableAnswer& answer : {Insert(**reopened, {"car two"}), (*reopened)->Update(update),
                                    DenseSearch(**reopened, "car")}) {
    EXPECT_EQ(answer.status, 502);
    EXPECT_THAT(answer.body["error"].get<std::string>(),
                StartsWith("embedding endpoint " + refusing.url() +
                           "/v1/embeddings (model 'fake-embed'): cannot be reached: "));
  }
  EXPECT_EQ(RowCount(**reopened), 1);
  const TableAnswer scan = (*reopened)->Scan({{"projection", "text"}}, false);
  EXPECT_EQ(scan.body["data"]["results"], Json({{{"text", "car one"}}}));
}

TEST_F(EmbeddingModelTest, ATableKeepsTheModelItsVectorsCameFrom) {
  const std::string file = (dir_ / "table.db").string();
  // A table without dense vectors takes whichever embedding comes first.
  ASSERT_TRUE(Open(nullptr));
  {
    // The block closes this store at its end, ahead of the opens below.
    auto opened = Open(Model(Config()));
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(Insert(**opened, {"my automobile is red", "the kitten sleeps"}).status, 200);

    // The server now gives vectors of another length under the same name.
    dims_ = 7;
    const std::string refusal =
        "The model 'fake-embed' gave vectors of 7 dimensions, but the table's dense vectors "
        "from it have 8; start the gateway with the model the table was made with, or start it "
        "once with --reembed to compute every dense vector again with the current one (rows and "
        "full-text indexes are kept)";
    // A search is refused like a write, as a query of 7 values cannot be compared with stored
    // vectors of 8.
    for (const TableAnswer& answer : {Insert(**opened, {"a loaf"}), DenseSearch(**opened, "car")}) {
      EXPECT_EQ(answer.status, 502);
      EXPECT_EQ(answer.body["error"], refusal);
    }
    EXPECT_EQ(RowCount(**opened), 2);
    dims_ = 8;
  }

  // The fake would give 8 dimensions under this name too, so the refusal rests on the recorded
  // model name, not on the length.
  auto other = Open(Model(Config("other-embed")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "the table in " + file +
                " holds dense vectors of the model 'fake-embed' (8 dimensions), but the gateway "
                "was started with the model 'other-embed'. To use the table as it is, start the "
                "gateway with --embedding-model 'fake-embed' and the --embedding-url of a server "
                "that serves it; to compute every dense vector again with the model "
                "'other-embed', start it once with --reembed (rows and full-text indexes are "
                "kept).");
  // The same call succeeded at the start of the test, when the table held no dense vectors.
  auto local = Open(nullptr);
  ASSERT_FALSE(local);
  EXPECT_THAT(local.error(), HasSubstr("holds dense vectors of the model 'fake-embed' (8 "
                                       "dimensions), but the gateway was started with the "
                                       "built-in local embedding."));

  // Re-embedding with the local embedding, then back to a model.
  endpoint_.ClearRequests();
  auto reembedded = Open(nullptr, true);
  ASSERT_TRUE(reembedded) << reembedded.error();
  EXPECT_EQ(endpoint_.request_count(), 0u);
  // Asks with the row's own word, because the link between "cat" and "kitten" exists only in the
  // fake model.
  EXPECT_EQ(BestMatch(**reembedded, "kitten"), "the kitten sleeps");
  reembedded->reset();
  auto back = Open(Model(Config("other-embed")));
  ASSERT_FALSE(back);
  EXPECT_THAT(back.error(),
              HasSubstr("holds dense vectors of the built-in local embedding (" +
                        std::to_string(kEmbeddingDims) +
                        " dimensions), "
                        "but the gateway was started with the model 'other-embed'. To use the "
                        "table as it is, start the gateway without --embedding-url and "
                        "--embedding-model;"));
  // Another length than the first model's 8, to show that re-embedding may change it.
  dims_ = 6;
  auto moved = Open(Model(Config("other-embed")), true);
  ASSERT_TRUE(moved) << moved.error();
  // Counted since ClearRequests: the local re-embedding and the refused open sent nothing, and
  // both rows fit in one batch.
  ASSERT_EQ(endpoint_.request_count(), 1u);
  EXPECT_EQ(
      Json::parse(endpoint_.last_request().body),
      Json({{"model", "other-embed"}, {"input", {"my automobile is red", "the kitten sleeps"}}}));
  // With 6 dimensions the other words share 4 and 5, but dimension 0 still belongs to "car" and
  // "automobile" alone.
  EXPECT_EQ(BestMatch(**moved, "car"), "my automobile is red");
  const TableAnswer found = DenseSearch(**moved, "car");
  EXPECT_EQ(found.body["data"]["results"][0]["vec"].size(), 6u);
}

}  // namespace
}  // namespace tarnwick::local_gateway
