#include "text_embedding.h"

#include <cmath>
#include <cstdint>

namespace tarnwick::local_gateway {
namespace {

std::uint64_t Fnv1a(std::string_view prefix, std::string_view text) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (std::string_view part : {prefix, text}) {
    for (unsigned char c : part) {
      hash ^= c;
      hash *= 1099511628211ULL;
    }
  }
  // Final mix so that the low bits (the bucket) and the top bit (the sign) differ.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  return hash;
}

void AddFeature(std::vector<float>& vector, std::string_view prefix, std::string_view feature,
                float weight) {
  const std::uint64_t hash = Fnv1a(prefix, feature);
  const auto bucket = static_cast<std::size_t>(hash % kEmbeddingDims);
  vector[bucket] += (hash >> 63) != 0 ? -weight : weight;
}

// Byte offsets where each UTF-8 character of the word starts, plus the end.
std::vector<std::size_t> CharacterStarts(std::string_view word) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(word.size());
  return starts;
}

}  // namespace

std::vector<std::string> NormalisedWords(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (unsigned char c : text) {
    const bool ascii_word =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (ascii_word || c >= 0x80) {
      current.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::vector<float> EmbedText(std::string_view text) {
  std::vector<float> vector(kEmbeddingDims, 0.0f);
  for (const std::string& word : NormalisedWords(text)) {
    AddFeature(vector, "w:", word, 1.0f);
    // Trigrams of the word padded with boundary marks catch shared spellings
    // (plural forms, typing errors, compounds).
    const std::string padded = "<" + word + ">";
    const std::vector<std::size_t> starts = CharacterStarts(padded);
    for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
      AddFeature(vector,
                 "t:", std::string_view(padded).substr(starts[i], starts[i + 3] - starts[i]), 0.5f);
    }
  }
  double norm = 0.0;
  for (float v : vector) norm += static_cast<double>(v) * v;
  if (norm > 0.0) {
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& v : vector) v *= scale;
  }
  return vector;
}

float Dot(const float* a, const float* b, int size) {
  float sum = 0.0f;
  for (int i = 0; i < size; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace tarnwick::local_gateway
