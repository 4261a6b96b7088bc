/*
 * Pins the hashed text embedding by comparing texts with each other instead of with stored
 * vectors. Bucketed vectors are tested first, then the exact feature lists are held against them,
 * and then the table-based scorer is held against the cosine of those lists. The dot product under
 * the bucketed cosines is itself checked last, against a plain sum in double.
 */
#include "text_embedding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace tarnwick::local_gateway {
namespace {

// EmbedText returns unit vectors, so the dot product is the cosine; a text without terms gives the
// zero vector and so 0.
float Cosine(std::string_view a, std::string_view b) {
  const auto x = EmbedText(a);
  const auto y = EmbedText(b);
  return Dot(x.data(), y.data(), kEmbeddingDims);
}

TEST(TextEmbeddingTest, UnitLengthDeterministicAndBlindToCaseAccentsAndStopWords) {
  const std::vector<float> a = EmbedText("The Garden Pump, installed.");
  ASSERT_EQ(a.size(), static_cast<std::size_t>(kEmbeddingDims));
  EXPECT_NEAR(Dot(a.data(), a.data(), kEmbeddingDims), 1.0f, 1e-5f);
  // Exact equality holds because the terms are sorted before they are summed, so equal terms add
  // up in the same float order.
  EXPECT_EQ(a, EmbedText("garden pump installed"));
  EXPECT_EQ(EmbedText("МОСКВА"), EmbedText("москва"));
  EXPECT_EQ(EmbedText("CAFÉ"), EmbedText("cafe"));
  EXPECT_EQ(EmbedText(" ,.;"), std::vector<float>(kEmbeddingDims, 0.0f));
  EXPECT_EQ(EmbedText("the of and"), std::vector<float>(kEmbeddingDims, 0.0f));
}

TEST(TextEmbeddingTest, SharedTermsAndSpellingsAreCloserThanUnrelatedText) {
  const float near = Cosine("irrigation pumps", "installing an irrigation pump in the garden");
  const float far = Cosine("irrigation pumps", "tomato soup with basil");
  EXPECT_GT(near, far + 0.2f);
  // Trigrams: a word written apart still meets the word written together.
  EXPECT_GT(Cosine("slotnames", "the slot names of a class"),
            Cosine("slotnames", "the names of a module"));
  // The query is one bigram among the five of the longer text, so about 1/sqrt(5) = 0.45 is
  // expected before collisions.
  EXPECT_GT(Cosine("서울", "서울은 한국의 수도"), 0.2f);
}

TEST(TextEmbeddingTest, QueryWeightDecidesHowMuchEachTermCounts) {
  const auto only_pump = [](std::string_view term) { return term == "pump" ? 1.0 : 0.0; };
  const auto weighted = EmbedText("garden pump", only_pump);
  EXPECT_EQ(weighted, EmbedText("pump"));
}

// The exact features are the bucketed vector without its collisions: the same
// cosine where no two features share a bucket, and none at all between texts
// that share no term or spelling, which buckets cannot promise.
TEST(TextEmbeddingTest, ExactFeaturesGiveTheBucketedCosineWithoutCollisions) {
  // The three forms of pump become one term of count 3, weighted 1 + ln 3, about 2.10.
  const ExactFeatures pump = EmbedTextExactly("Installing an irrigation pump, pumps and PUMPS");
  ASSERT_FALSE(pump.empty());
  // ExactCosine walks both lists in step, which needs ascending hashes without repeats.
  EXPECT_TRUE(std::is_sorted(pump.begin(), pump.end()));
  EXPECT_TRUE(std::adjacent_find(pump.begin(), pump.end(), [](const auto& a, const auto& b) {
                return a.first == b.first;
              }) == pump.end());
  EXPECT_NEAR(ExactCosine(pump, pump), 1.0, 1e-6);
  EXPECT_TRUE(EmbedTextExactly("the of and").empty());

  const std::pair<const char*, const char*> kPairs[] = {
      {"irrigation pumps", "installing an irrigation pump in the garden"},
      {"slotnames", "the slot names of a class"},
      {"서울", "서울은 한국의 수도"},
  };
  for (const auto& [a, b] : kPairs) {
    const double exact = ExactCosine(EmbedTextExactly(a), EmbedTextExactly(b));
    // The floor keeps the next check from passing merely because both cosines are near zero.
    EXPECT_GT(exact, 0.1) << a;
    EXPECT_NEAR(exact, Cosine(a, b), 0.05) << a;
  }
  // Many unrelated words: some of their features share buckets with the query's.
  std::string words;
  for (int i = 0; i < 400; ++i) words += " zq" + std::to_string(i * 7919);
  // Exactly 0.0, since the walk adds nothing unless two hashes are equal.
  EXPECT_EQ(ExactCosine(EmbedTextExactly("irrigation pump"), EmbedTextExactly(words)), 0.0);
  EXPECT_NE(Cosine("irrigation pump", words), 0.0f);

  const auto only_pump = [](std::string_view term) { return term == "pump" ? 1.0 : 0.0; };
  const ExactFeatures weighted = EmbedTextExactly("garden pump", only_pump);
  const ExactFeatures plain = EmbedTextExactly("pump");
  // Features of weight zero are erased, so garden leaves no entries behind.
  ASSERT_EQ(weighted.size(), plain.size());
  EXPECT_NEAR(ExactCosine(weighted, plain), 1.0, 1e-6);
}

TEST(TextEmbeddingTest, ExactScorerGivesTheExactCosineOfEachText) {
  std::string long_text;  // more features than the scorer's first table holds
  for (int i = 0; i < 300; ++i) long_text += " irrigation" + std::to_string(i);
  const std::string kTexts[] = {"installing an irrigation pump in the garden",
                                "pump pump pump irrigation",
                                "soup with basil",
                                "the of and",
                                long_text,
                                "the slot names of a class"};
  for (const char* query : {"irrigation pumps", "slotnames garden"}) {
    const ExactFeatures features = EmbedTextExactly(query);
    ExactScorer scorer(features);
    // One scorer takes all texts in turn, so slots left uncleared by one would spoil the next; the
    // last text also runs in the table that long_text enlarged.
    for (const std::string& text : kTexts) {
      EXPECT_NEAR(scorer.Score(text), ExactCosine(features, EmbedTextExactly(text)), 1e-6)
          << query << " / " << text.substr(0, 40);
    }
  }
}

TEST(TextEmbeddingTest, DotMatchesAReferenceSumForEveryTailLength) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // Lengths to 70 reach every loop of either variant: 47 is one block of 32, one of 8 and a tail
  // of 7.
  for (int size = 0; size <= 70; ++size) {
    std::vector<float> a(size), b(size);
    double reference = 0.0;
    for (int i = 0; i < size; ++i) {
      a[i] = value(random);
      b[i] = value(random);
      reference += static_cast<double>(a[i]) * b[i];
    }
    EXPECT_NEAR(Dot(a.data(), b.data(), size), reference, 1e-4) << size;
  }
}

}  // namespace
}  // namespace tarnwick::local_gateway
