// A deterministic text embedding computed locally, with no model: the terms of
// the shared text analysis (text_analysis.h: folded, stemmed, stop words out,
// CJK bigrams) and their character trigrams hashed into kEmbeddingDims signed
// buckets, each weighted by 1 + ln(term frequency) (and, for a query, by the
// term's rarity when the caller knows it), then L2-normalised. Texts that share terms get close
// vectors; texts that mean the same in different words do not. Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedder.h"

namespace tarnwick::local_gateway {

// Fewer buckets crowd: a 500-byte text has about 400 terms and trigrams. On
// the docstring set (1,879 rows, 1,877 queries) dense MRR@10 went 0.406 ->
// 0.430 -> 0.425 -> 0.437 at 384, 768, 1024 and 1536 buckets, and hybrid
// stopped ranking below sparse alone from 1024 on. Stored at a byte per value,
// 1024 buckets cost what 256 floats would.
inline constexpr int kEmbeddingDims = 1024;

// The name a table records for vectors of this embedding.
// Its length follows the analysis version: a new version computes the
// vectors again, so the name stays.
inline constexpr char kLocalEmbeddingModel[] = "builtin-hashed";

// The embedding of the text. A text without any term gives the zero vector.
// With `query_weight`, each term counts as much as it says: rows are embedded
// once and cannot know the table, but a query can weigh its rare terms up.
std::vector<float> EmbedText(std::string_view text, const TermWeight& query_weight = {});

// The same for a row's text that is about to be written to a full-text index
// on this thread too: the analysis is kept for the tokenizer (AnalyzeRowText).
std::vector<float> EmbedRowText(std::string_view text);

// The built-in embedding before its features are folded into buckets: each
// feature (a term, or a trigram of one) by its 64-bit hash with its weight,
// sorted by hash, at unit length. The cosine of two of these is what the
// bucketed vectors approximate, without the noise of features that share a
// bucket: among a million rows of 60 words, some row's collisions outscore a
// query's six shared terms, so the dense search scores its best candidates
// again with these.
using ExactFeatures = std::vector<std::pair<std::uint64_t, float>>;
ExactFeatures EmbedTextExactly(std::string_view text, const TermWeight& query_weight = {});

// The cosine of two texts' exact features.
double ExactCosine(const ExactFeatures& a, const ExactFeatures& b);

// ExactCosine of one query's features against many texts, without building
// each text's feature list: its features are merged in a table kept for the
// next text. Not safe to share between threads.
class ExactScorer {
 public:
  explicit ExactScorer(const ExactFeatures& query);
  double Score(std::string_view text);

 private:
  struct Slot {
    std::uint64_t hash = 0;
    double weight = 0;  // 0: free
  };
  std::vector<Slot> query_;  // open addressing, a power of two in size
  std::vector<Slot> text_;
  std::vector<std::size_t> used_;  // slots of text_ to clear
};

// The vector a dense search scans with: EmbedText's, its trigrams counting
// less. The candidates it finds are ranked by EmbedTextExactly.
std::vector<float> EmbedQueryText(std::string_view text, const TermWeight& query_weight = {});

// Dot product of two vectors of the same length; the cosine for unit vectors.
// Uses AVX2 and FMA where the processor has them.
float Dot(const float* a, const float* b, int size);

// EmbedText behind the Embedder interface: the table store's default.
std::shared_ptr<const Embedder> MakeLocalEmbedder();

}  // namespace tarnwick::local_gateway
