// A deterministic text embedding computed locally, with no model: the terms of
// the shared text analysis (text_analysis.h: folded, stemmed, stop words out,
// CJK bigrams) and their character trigrams hashed into kEmbeddingDims signed
// buckets, each weighted by 1 + ln(term frequency) (and, for a query, by the
// term's rarity when the caller knows it), then L2-normalised. Texts that share terms get close
// vectors; texts that mean the same in different words do not. Pure functions, safe from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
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

// Dot product of two vectors of the same length; the cosine for unit vectors.
// Uses AVX2 and FMA where the processor has them.
float Dot(const float* a, const float* b, int size);

// EmbedText behind the Embedder interface: the table store's default.
std::shared_ptr<const Embedder> MakeLocalEmbedder();

}  // namespace tarnwick::local_gateway
