// A deterministic text embedding computed locally, with no model: feature
// hashing of normalised words and of character trigrams into kEmbeddingDims
// signed buckets, L2-normalised. Texts that share words or spellings get close
// vectors; texts that mean the same in different words do not. Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::local_gateway {

inline constexpr int kEmbeddingDims = 384;

// Words of the text: maximal runs of ASCII letters and digits or of non-ASCII
// characters (so Hangul and other scripts form words), ASCII letters lowered.
std::vector<std::string> NormalisedWords(std::string_view text);

// The embedding of the text. A text without any word gives the zero vector.
std::vector<float> EmbedText(std::string_view text);

// Dot product of two vectors of the same length; the cosine for unit vectors.
float Dot(const float* a, const float* b, int size);

}  // namespace tarnwick::local_gateway
