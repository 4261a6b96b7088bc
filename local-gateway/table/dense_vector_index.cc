#include "dense_vector_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnwick::local_gateway {
namespace {

// Rows per segment: large enough for long sequential scans, small enough that
// a sparse last segment wastes little.
constexpr std::uint32_t kSegmentRows = 4096;

struct AlignedDelete {
  void operator()(std::int8_t* p) const { ::operator delete[](p, std::align_val_t(64)); }
};

std::int32_t DotCodesPortable(const std::int8_t* a, const std::int8_t* b, int size) {
  std::int32_t sum = 0;
  for (int i = 0; i < size; ++i) sum += static_cast<std::int32_t>(a[i]) * b[i];
  return sum;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) std::int32_t DotCodesAvx2(const std::int8_t* a,
                                                          const std::int8_t* b, int size) {
  // maddubs multiplies unsigned by signed bytes: |a| times b with a's sign.
  // Codes stay within -127..127, so a pair sum (at most 2 * 127 * 127) never
  // saturates 16 bits.
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i sum = _mm256_setzero_si256();
  int i = 0;
  for (; i + 32 <= size; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i pairs = _mm256_maddubs_epi16(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(pairs, ones));
  }
  __m128i half = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
  half = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0xB1));
  std::int32_t total = _mm_cvtsi128_si32(half);
  for (; i < size; ++i) total += static_cast<std::int32_t>(a[i]) * b[i];
  return total;
}
#endif

using DotCodesFunction = std::int32_t (*)(const std::int8_t*, const std::int8_t*, int);

DotCodesFunction ChooseDotCodes() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return DotCodesAvx2;
#endif
  return DotCodesPortable;
}

}  // namespace

QuantizedVector Quantize(const float* vector, int dims) {
  QuantizedVector out;
  out.codes.assign(static_cast<std::size_t>(dims), 0);
  float largest = 0.0f;
  for (int i = 0; i < dims; ++i) largest = std::max(largest, std::fabs(vector[i]));
  if (largest == 0.0f || !std::isfinite(largest)) return out;
  out.scale = largest / 127.0f;
  for (int i = 0; i < dims; ++i) {
    const float code = std::nearbyint(vector[i] / out.scale);
    out.codes[static_cast<std::size_t>(i)] =
        static_cast<std::int8_t>(std::clamp(code, -127.0f, 127.0f));
  }
  return out;
}

std::vector<float> Dequantize(const QuantizedVector& vector) {
  std::vector<float> out(vector.codes.size());
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(vector.codes[i]) * vector.scale;
  return out;
}

std::int32_t DotCodes(const std::int8_t* a, const std::int8_t* b, int size) {
  static const DotCodesFunction dot = ChooseDotCodes();
  return dot(a, b, size);
}

struct DenseVectorSnapshot::Segment {
  explicit Segment(int dims)
      : codes(static_cast<std::int8_t*>(
            ::operator new[](kSegmentRows* static_cast<std::size_t>(dims), std::align_val_t(64)))),
        scales(kSegmentRows),
        rows(kSegmentRows) {}
  std::unique_ptr<std::int8_t, AlignedDelete> codes;  // kSegmentRows x dims
  std::vector<float> scales;                          // per slot
  std::vector<std::int64_t> rows;                     // the row key of each slot
};

namespace {

// Better first: higher score, then smaller row key.
bool Better(const std::pair<double, std::int64_t>& a, const std::pair<double, std::int64_t>& b) {
  return a.first != b.first ? a.first > b.first : a.second < b.second;
}

}  // namespace

ScoredRows DenseVectorSnapshot::TopK(const float* query, std::size_t k,
                                     const std::unordered_set<std::int64_t>* allowed,
                                     std::size_t* candidates) const {
  // A heap whose top is the worst row kept: a row enters only if it beats it,
  // so the cost is one comparison per row once the heap is full.
  ScoredRows heap;
  k = std::min(k, live_rows_);
  heap.reserve(k + 1);
  std::size_t scored = 0;
  std::size_t slot_base = 0;
  const std::vector<std::uint8_t>& live = *live_;
  const QuantizedVector quantized = Quantize(query, dims_);
  const auto dims = static_cast<std::size_t>(dims_);
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const Segment& segment = *segments_[s];
    const std::int8_t* codes = segment.codes.get();
    for (std::uint32_t i = 0; i < visible_[s]; ++i) {
      if (live[slot_base + i] == 0) continue;
      const std::int64_t row = segment.rows[i];
      if (allowed != nullptr && allowed->count(row) == 0) continue;
      ++scored;
      if (k == 0) continue;
      const double dot = DotCodes(quantized.codes.data(), codes + i * dims, dims_);
      const std::pair<double, std::int64_t> entry(dot * quantized.scale * segment.scales[i], row);
      if (heap.size() < k) {
        heap.push_back(entry);
        std::push_heap(heap.begin(), heap.end(), Better);
      } else if (Better(entry, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), Better);
        heap.back() = entry;
        std::push_heap(heap.begin(), heap.end(), Better);
      }
    }
    slot_base += visible_[s];
  }
  std::sort_heap(heap.begin(), heap.end(), Better);
  if (candidates != nullptr) *candidates = scored;
  return heap;
}

void DenseVectorIndex::Batch::Put(std::int64_t row, const float* vector, int dims) {
  changes_.push_back(Change{row, Quantize(vector, dims)});
}

void DenseVectorIndex::Batch::Put(std::int64_t row, QuantizedVector vector) {
  changes_.push_back(Change{row, std::move(vector)});
}

void DenseVectorIndex::Batch::Erase(std::int64_t row) { changes_.push_back(Change{row, {}}); }

DenseVectorIndex::DenseVectorIndex(int dims) : dims_(dims) { Reset(); }

void DenseVectorIndex::Reset() {
  auto empty = std::make_shared<DenseVectorSnapshot>();
  empty->dims_ = dims_;
  empty->live_ = std::make_shared<const std::vector<std::uint8_t>>();
  slot_of_row_.clear();
  used_slots_ = 0;
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = std::move(empty);
}

std::shared_ptr<const DenseVectorSnapshot> DenseVectorIndex::Snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

void DenseVectorIndex::Apply(const Batch& batch) {
  if (batch.empty()) return;
  const std::shared_ptr<const DenseVectorSnapshot> old = Snapshot();
  auto next = std::make_shared<DenseVectorSnapshot>();
  next->dims_ = dims_;
  next->segments_ = old->segments_;
  next->visible_ = old->visible_;
  auto live = std::make_shared<std::vector<std::uint8_t>>(*old->live_);
  std::size_t live_rows = old->live_rows_;
  const auto dims = static_cast<std::size_t>(dims_);
  for (const Batch::Change& change : batch.changes_) {
    if (const auto found = slot_of_row_.find(change.row); found != slot_of_row_.end()) {
      (*live)[found->second] = 0;
      --live_rows;
      slot_of_row_.erase(found);
    }
    if (change.vector.codes.empty()) continue;
    // Slots are never rewritten: the next free one lies past every published
    // snapshot's view, so readers and this writer never touch the same bytes.
    const std::size_t slot = used_slots_++;
    const std::size_t segment = slot / kSegmentRows;
    const auto offset = static_cast<std::uint32_t>(slot % kSegmentRows);
    if (segment == next->segments_.size()) {
      next->segments_.push_back(std::make_shared<DenseVectorSnapshot::Segment>(dims_));
      next->visible_.push_back(0);
    }
    DenseVectorSnapshot::Segment& target = *next->segments_[segment];
    std::memcpy(target.codes.get() + offset * dims, change.vector.codes.data(), dims);
    target.scales[offset] = change.vector.scale;
    target.rows[offset] = change.row;
    next->visible_[segment] = offset + 1;
    live->push_back(1);
    ++live_rows;
    slot_of_row_[change.row] = static_cast<std::uint32_t>(slot);
  }
  next->live_ = std::move(live);
  next->live_rows_ = live_rows;
  // Dead slots cost scan time and memory; once they outnumber the live rows,
  // the live ones move to fresh segments (old snapshots keep the old ones).
  if (used_slots_ - live_rows > std::max<std::size_t>(kSegmentRows, live_rows)) Compact(next.get());
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = std::move(next);
}

void DenseVectorIndex::Compact(DenseVectorSnapshot* snapshot) {
  const auto dims = static_cast<std::size_t>(dims_);
  std::vector<std::shared_ptr<DenseVectorSnapshot::Segment>> segments;
  std::vector<std::uint32_t> visible;
  auto live = std::make_shared<std::vector<std::uint8_t>>();
  slot_of_row_.clear();
  std::size_t slot_base = 0;
  for (std::size_t s = 0; s < snapshot->segments_.size(); ++s) {
    const DenseVectorSnapshot::Segment& from = *snapshot->segments_[s];
    for (std::uint32_t i = 0; i < snapshot->visible_[s]; ++i) {
      if ((*snapshot->live_)[slot_base + i] == 0) continue;
      const std::size_t slot = live->size();
      const auto offset = static_cast<std::uint32_t>(slot % kSegmentRows);
      if (offset == 0) {
        segments.push_back(std::make_shared<DenseVectorSnapshot::Segment>(dims_));
        visible.push_back(0);
      }
      DenseVectorSnapshot::Segment& to = *segments.back();
      std::memcpy(to.codes.get() + offset * dims, from.codes.get() + i * dims, dims);
      to.scales[offset] = from.scales[i];
      to.rows[offset] = from.rows[i];
      visible.back() = offset + 1;
      live->push_back(1);
      slot_of_row_[from.rows[i]] = static_cast<std::uint32_t>(slot);
    }
    slot_base += snapshot->visible_[s];
  }
  used_slots_ = live->size();
  snapshot->segments_ = std::move(segments);
  snapshot->visible_ = std::move(visible);
  snapshot->live_ = std::move(live);
}

std::size_t DenseVectorIndex::MemoryBytes() const {
  const auto snapshot = Snapshot();
  return snapshot->segments_.size() * kSegmentRows *
             (static_cast<std::size_t>(dims_) + sizeof(float) + sizeof(std::int64_t)) +
         snapshot->live_->size();
}

}  // namespace tarnwick::local_gateway
