#include "text_embedding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarnwick::local_gateway {
namespace {

TEST(TextEmbeddingTest, UnitLengthDeterministicAndCaseBlind) {
  const std::vector<float> a = EmbedText("The Garden Pump, installed.");
  ASSERT_EQ(a.size(), static_cast<std::size_t>(kEmbeddingDims));
  EXPECT_NEAR(Dot(a.data(), a.data(), kEmbeddingDims), 1.0f, 1e-5f);
  EXPECT_EQ(a, EmbedText("the garden pump installed"));
  EXPECT_EQ(EmbedText(" ,.;"), std::vector<float>(kEmbeddingDims, 0.0f));
  EXPECT_EQ(NormalisedWords("Hello, 세계-World 42"),
            (std::vector<std::string>{"hello", "세계", "world", "42"}));
}

TEST(TextEmbeddingTest, SharedWordsAndSpellingsAreCloserThanUnrelatedText) {
  const auto query = EmbedText("irrigation pumps");
  const auto same_words = EmbedText("installing an irrigation pump in the garden");
  const auto unrelated = EmbedText("tomato soup with basil");
  const float near = Dot(query.data(), same_words.data(), kEmbeddingDims);
  const float far = Dot(query.data(), unrelated.data(), kEmbeddingDims);
  EXPECT_GT(near, far + 0.2f);
}

}  // namespace
}  // namespace tarnwick::local_gateway
