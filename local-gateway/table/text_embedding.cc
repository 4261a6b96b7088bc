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

// A query's vector only chooses the candidates that its exact features score
// again (EmbedTextExactly), and every bucket it touches brings the collisions
// of every row: its trigrams, five or more to a term, count less there. Six
// words cut from one of a million rows of scale_bench found it in the top 10
// for 84.2 %, 89.8 %, 90.8 %, 90.2 %, 88.2 % and 67.8 % of 400 queries at a
// share of 0, 0.05, 0.1, 0.15, 0.25 and 0.5 (100 candidates); the docstring
// set's MRR@10 moved by less than 0.001 in either mode.
constexpr double kQueryTrigramWeight = 0.1;

// The trigrams of "<term>", each hashed as the feature "t:" and its three
// characters, without building their strings; `add` takes each hash.
template <typename Add>
void ForEachTrigram(std::string_view term, const Add& add) {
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
    add(Mix(hash));
  }
}

// Every feature of the terms with its weight: each distinct term once,
// weighted 1 + ln(its count) (times its rarity for a query), and its trigrams
// at kTrigramWeight of that. The terms are sorted here.
template <typename Add>
void ForEachFeature(std::vector<std::string>* terms, const TermWeight& query_weight, const Add& add,
                    double trigram_share = kTrigramWeight) {
  // Sorted, each term's repeats follow it.
  std::sort(terms->begin(), terms->end());
  for (std::size_t i = 0; i < terms->size();) {
    std::size_t next = i + 1;
    while (next < terms->size() && (*terms)[next] == (*terms)[i]) ++next;
    const std::string& term = (*terms)[i];
    const double rarity = query_weight ? query_weight(term) : 1.0;
    const auto weight =
        static_cast<float>((1.0 + std::log(static_cast<double>(next - i))) * rarity);
    add(Mix(HashOn(kHashStart, term)), weight);
    const auto trigram_weight = static_cast<float>(weight * trigram_share);
    ForEachTrigram(term, [&](std::uint64_t hash) { add(hash, trigram_weight); });
    i = next;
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

std::vector<float> EmbedTerms(std::vector<std::string> terms, const TermWeight& query_weight,
                              double trigram_share = kTrigramWeight) {
  std::vector<float> vector(kEmbeddingDims, 0.0f);
  ForEachFeature(
      &terms, query_weight,
      [&](std::uint64_t hash, float weight) {
        const auto bucket = static_cast<std::size_t>(hash % kEmbeddingDims);
        vector[bucket] += (hash >> 63) != 0 ? -weight : weight;
      },
      trigram_share);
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

std::vector<float> EmbedQueryText(std::string_view text, const TermWeight& query_weight) {
  return EmbedTerms(AnalyzeToTerms(text), query_weight, kQueryTrigramWeight);
}

ExactFeatures EmbedTextExactly(std::string_view text, const TermWeight& query_weight) {
  std::vector<std::string> terms = AnalyzeToTerms(text);
  ExactFeatures features;
  ForEachFeature(&terms, query_weight,
                 [&](std::uint64_t hash, float weight) { features.emplace_back(hash, weight); });
  // A trigram that two terms share is one feature, as it is one bucket.
  std::sort(features.begin(), features.end());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (kept > 0 && features[kept - 1].first == features[i].first) {
      features[kept - 1].second += features[i].second;
    } else {
      features[kept++] = features[i];
    }
  }
  features.resize(kept);
  // A term the query weighs at nothing (found in every row) is no feature.
  std::erase_if(features, [](const auto& feature) { return feature.second == 0.0f; });
  double norm = 0.0;
  for (const auto& [hash, weight] : features) norm += static_cast<double>(weight) * weight;
  if (norm > 0.0) {
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (auto& feature : features) feature.second *= scale;
  }
  return features;
}

namespace {

std::size_t TableSizeFor(std::size_t entries) {
  std::size_t size = 64;
  while (size < entries * 2) size *= 2;
  return size;
}

}  // namespace

ExactScorer::ExactScorer(const ExactFeatures& query)
    : query_(TableSizeFor(query.size())), text_(TableSizeFor(512)) {
  const std::size_t mask = query_.size() - 1;
  for (const auto& [hash, weight] : query) {
    std::size_t at = hash & mask;
    while (query_[at].weight != 0) at = (at + 1) & mask;
    query_[at] = {hash, weight};
  }
}

double ExactScorer::Score(std::string_view text) {
  std::vector<std::string> terms = AnalyzeToTerms(text);
  // Features past half the table's size would slow every probe: it grows.
  std::size_t expected = 0;
  for (const std::string& term : terms) expected += term.size() + 3;
  if (expected * 2 > text_.size()) text_.assign(TableSizeFor(expected), Slot());
  const std::size_t text_mask = text_.size() - 1;
  const std::size_t query_mask = query_.size() - 1;
  double dot = 0.0;
  ForEachFeature(&terms, {}, [&](std::uint64_t hash, float weight) {
    // The dot product is linear in the features: a feature met twice adds twice.
    for (std::size_t at = hash & query_mask; query_[at].weight != 0; at = (at + 1) & query_mask) {
      if (query_[at].hash == hash) {
        dot += query_[at].weight * weight;
        break;
      }
    }
    std::size_t at = hash & text_mask;
    while (text_[at].weight != 0 && text_[at].hash != hash) at = (at + 1) & text_mask;
    if (text_[at].weight == 0) {
      text_[at].hash = hash;
      used_.push_back(at);
    }
    text_[at].weight += weight;
  });
  // The length needs each feature's weights summed first.
  double norm = 0.0;
  for (const std::size_t at : used_) {
    norm += text_[at].weight * text_[at].weight;
    text_[at] = Slot();
  }
  used_.clear();
  return norm > 0.0 ? dot / std::sqrt(norm) : 0.0;
}

double ExactCosine(const ExactFeatures& a, const ExactFeatures& b) {
  double sum = 0.0;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    if (a[i].first < b[j].first) {
      ++i;
    } else if (b[j].first < a[i].first) {
      ++j;
    } else {
      sum += static_cast<double>(a[i++].second) * b[j++].second;
    }
  }
  return sum;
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
    return EmbedQueryText(text, weight);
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
