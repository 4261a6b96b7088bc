/*
 * Tests the hashed embedding through its geometry: unit length, equal vectors for texts with equal
 * terms, and higher cosines for shared terms or trigrams. Cosine can use a plain Dot because
 * EmbedText normalises its result. Dot is also checked alone against a sum in double.
 */
#include "text_embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace tarnwick::local_gateway {
namespace {

float Cosine(std::string_view a, std::string_view b) {
  const auto x = EmbedText(a);
  const auto y = EmbedText(b);
  return Dot(x.data(), y.data(), kEmbeddingDims);
}

TEST(TextEmbeddingTest, UnitLengthDeterministicAndBlindToCaseAccentsAndStopWords) {
  const std::vector<float> a = EmbedText("The Garden Pump, installed.");
  ASSERT_EQ(a.size(), static_cast<std::size_t>(kEmbeddingDims));
  EXPECT_NEAR(Dot(a.data(), a.data(), kEmbeddingDims), 1.0f, 1e-5f);
  // Exact equality holds because the same terms are sorted and summed in the same order.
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
  EXPECT_GT(Cosine("서울", "서울은 한국의 수도"), 0.2f);
}

TEST(TextEmbeddingTest, QueryWeightDecidesHowMuchEachTermCounts) {
  const auto only_pump = [](std::string_view term) { return term == "pump" ? 1.0 : 0.0; };
  const auto weighted = EmbedText("garden pump", only_pump);
  // With weight 0, "garden" and its trigrams add only zeros to their buckets, so the values of
  // "pump" stay exact.
  EXPECT_EQ(weighted, EmbedText("pump"));
}

TEST(TextEmbeddingTest, DotMatchesAReferenceSumForEveryTailLength) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  // Lengths up to 70 reach each loop of the AVX2 version, which steps by 32, by 8 and singly: 47
  // is 32 + 8 + 7. Length 0 must give 0.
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
