#include "text_embedding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "text_analysis.h"

namespace tarnwick::local_gateway {
namespace {

constexpr std::uint64_t kHashStart = 1469598103934665603ULL;

// FNV-1a over more bytes, then a final mix (Mix) so that bucket and sign differ.
std::uint64_t HashOn(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::uint64_t Mix(std::uint64_t hash) {
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  return hash;
}

// Character trigrams of a term (with boundary marks) count for this much of
// the term: they let "slotnames" meet "slot names" and a stem meet a typing
// error, which the full-text index cannot. More than a quarter drowns the
// terms: on the docstring set dense MRR@10 was 0.425 at 0.25 and 0.5 alike
// (0.400 at 0.1), but a six-word query cut from one of 20,000 rows of
// scale_bench (its earlier word list, of about 8,000 words) found its row in
// the top 10 for 88 % of queries at 0.25 against 84 % at 0.3 and 57 % at
// 0.5, where a long word's many trigrams outweigh it.
constexpr double kTrigramWeight = 0.25;

void AddHashed(std::uint64_t hash, float weight, std::vector<float>* vector) {
  const auto bucket = static_cast<std::size_t>(hash % kEmbeddingDims);
  (*vector)[bucket] += (hash >> 63) != 0 ? -weight : weight;
}

void AddFeature(std::string_view feature, float weight, std::vector<float>* vector) {
  AddHashed(Mix(HashOn(kHashStart, feature)), weight, vector);
}

// The trigrams of "<term>", each hashed as the feature "t:" and its three
// characters, without building their strings.
void AddTrigrams(std::string_view term, float weight, std::vector<float>* vector) {
  static const std::uint64_t prefix = HashOn(kHashStart, "t:<");
  static const std::uint64_t no_prefix = HashOn(kHashStart, "t:");
  thread_local std::vector<std::size_t> starts;  // where each character of the term starts
  starts.clear();
  for (std::size_t i = 0; i < term.size(); ++i) {
    if ((static_cast<unsigned char>(term[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const std::size_t characters = starts.size();
  starts.push_back(term.size());
  // Character positions -1 ('<') to characters ('>'): trigram i covers i, i+1, i+2.
  for (std::ptrdiff_t i = -1; i + 2 <= static_cast<std::ptrdiff_t>(characters); ++i) {
    const std::size_t from = i < 0 ? 0 : starts[static_cast<std::size_t>(i)];
    const std::size_t last = static_cast<std::size_t>(i + 2);  // the third character
    const bool closes = last == characters;
    const std::size_t to = closes ? term.size() : starts[last + 1];
    std::uint64_t hash = HashOn(i < 0 ? prefix : no_prefix, term.substr(from, to - from));
    if (closes) hash = HashOn(hash, ">");
    AddHashed(Mix(hash), weight, vector);
  }
}

float DotPortable(const float* a, const float* b, int size) {
  // Eight partial sums: no dependency chain between them, and the compiler
  // may keep them in one vector register.
  float sums[8] = {};
  int i = 0;
  for (; i + 8 <= size; i += 8) {
    for (int j = 0; j < 8; ++j) sums[j] += a[i + j] * b[i + j];
  }
  float sum =
      ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
  for (; i < size; ++i) sum += a[i] * b[i];
  return sum;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float DotAvx2(const float* a, const float* b, int size) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  __m256 s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  int i = 0;
  for (; i + 32 <= size; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= size; i += 8) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  half = _mm_add_ss(half, _mm_movehdup_ps(half));
  float sum = _mm_cvtss_f32(half);
  for (; i < size; ++i) sum += a[i] * b[i];
  return sum;
}
#endif

using DotFunction = float (*)(const float*, const float*, int);

DotFunction ChooseDot() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return DotAvx2;
#endif
  return DotPortable;
}

}  // namespace

void NormaliseVector(std::vector<float>* vector) {
  double norm = 0.0;
  for (float v : *vector) norm += static_cast<double>(v) * v;
  if (norm > 0.0) {
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (float& v : *vector) v *= scale;
  }
}

namespace {

std::vector<float> EmbedTerms(std::vector<std::string> terms, const TermWeight& query_weight) {
  std::vector<float> vector(kEmbeddingDims, 0.0f);
  // Sorted, each term's repeats follow it.
  std::sort(terms.begin(), terms.end());
  for (std::size_t i = 0; i < terms.size();) {
    std::size_t next = i + 1;
    while (next < terms.size() && terms[next] == terms[i]) ++next;
    const std::string& term = terms[i];
    const double rarity = query_weight ? query_weight(term) : 1.0;
    const auto weight =
        static_cast<float>((1.0 + std::log(static_cast<double>(next - i))) * rarity);
    AddFeature(term, weight, &vector);
    AddTrigrams(term, static_cast<float>(weight * kTrigramWeight), &vector);
    i = next;
  }
  NormaliseVector(&vector);
  return vector;
}

}  // namespace

std::vector<float> EmbedText(std::string_view text, const TermWeight& query_weight) {
  return EmbedTerms(AnalyzeToTerms(text), query_weight);
}

std::vector<float> EmbedRowText(std::string_view text) {
  return EmbedTerms(AnalyzeRowText(text), {});
}

namespace {

class LocalEmbedder final : public Embedder {
 public:
  std::string ModelName() const override { return kLocalEmbeddingModel; }
  int Dimensions() const override { return kEmbeddingDims; }
  std::string Describe() const override { return "the built-in local embedding"; }
  bool FollowsTextAnalysis() const override { return true; }
  tl::expected<Vectors, EmbeddingFailure> Embed(const std::vector<std::string>& texts,
                                                const StopCheck&) const override {
    Vectors vectors;
    vectors.reserve(texts.size());
    for (const std::string& text : texts) vectors.push_back(EmbedText(text));
    return vectors;
  }
  tl::expected<Vectors, EmbeddingFailure> EmbedRows(const std::vector<std::string>& texts,
                                                    bool full_text_next,
                                                    const StopCheck&) const override {
    Vectors vectors;
    vectors.reserve(texts.size());
    for (const std::string& text : texts) {
      vectors.push_back(full_text_next ? EmbedRowText(text) : EmbedText(text));
    }
    return vectors;
  }
  tl::expected<std::vector<float>, EmbeddingFailure> EmbedQuery(const std::string& text,
                                                                const TermWeight& weight,
                                                                const StopCheck&) const override {
    return EmbedText(text, weight);
  }
};

}  // namespace

std::shared_ptr<const Embedder> MakeLocalEmbedder() {
  static const auto local = std::make_shared<const LocalEmbedder>();
  return local;
}

float Dot(const float* a, const float* b, int size) {
  static const DotFunction dot = ChooseDot();
  return dot(a, b, size);
}

}  // namespace tarnwick::local_gateway
