#include "dense_vector_index.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <queue>
#include <shared_mutex>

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

namespace {

// Bytes from one value's column to the next in a segment kept by value. Not
// a power of two: columns 4,096 bytes apart would all fall in one set of
// the cache, and writing them (when a segment is turned) would evict each
// other at every byte.
constexpr std::size_t kColumnStride = kSegmentRows + 64;

std::unique_ptr<std::int8_t, AlignedDelete> AllocateCodes(int dims,
                                                          std::size_t per_value = kSegmentRows) {
  return std::unique_ptr<std::int8_t, AlignedDelete>(static_cast<std::int8_t*>(
      ::operator new[](per_value* static_cast<std::size_t>(dims), std::align_val_t(64))));
}

}  // namespace

struct DenseVectorSnapshot::Segment {
  explicit Segment(int dims)
      : codes(AllocateCodes(dims)), scales(kSegmentRows), rows(kSegmentRows) {}
  // With the slots' scales and row keys, and no codes yet.
  Segment(std::vector<float> slot_scales, std::vector<std::int64_t> slot_rows)
      : scales(std::move(slot_scales)), rows(std::move(slot_rows)) {}
  // kSegmentRows x dims, a slot's codes side by side; null once the segment
  // is kept by value only.
  std::unique_ptr<std::int8_t, AlignedDelete> codes;
  // dims x kColumnStride, every slot's code of one value side by side; only
  // in full segments of an index kept by value.
  std::unique_ptr<std::int8_t, AlignedDelete> columns;
  std::vector<float> scales;       // per slot
  std::vector<std::int64_t> rows;  // the row key of each slot
  // Slot i's codes, wherever they are kept (`scratch` holds dims when gathered).
  const std::int8_t* SlotCodes(std::size_t i, int dims, std::vector<std::int8_t>* scratch) const {
    const auto width = static_cast<std::size_t>(dims);
    if (codes != nullptr) return codes.get() + i * width;
    scratch->resize(width);
    for (std::size_t v = 0; v < width; ++v) (*scratch)[v] = columns.get()[v * kColumnStride + i];
    return scratch->data();
  }
};

namespace {

// A query's non-zero codes: (value index, code).
using QueryTerms = std::vector<std::pair<std::uint32_t, std::int16_t>>;

QueryTerms NonZero(const QuantizedVector& query) {
  QueryTerms terms;
  for (std::size_t v = 0; v < query.codes.size(); ++v) {
    if (query.codes[v] != 0) terms.emplace_back(static_cast<std::uint32_t>(v), query.codes[v]);
  }
  return terms;
}

// sums[i] += code * columns[value][i] over the query's values, for every slot
// of a full segment kept by value. Integer sums: the same as a dot product of
// the slot's codes, in any order.
void SumColumnsPortable(const std::int8_t* columns, const QueryTerms& terms, std::int32_t* sums) {
  std::fill(sums, sums + kSegmentRows, 0);
  for (const auto& [value, code] : terms) {
    const std::int8_t* column = columns + static_cast<std::size_t>(value) * kColumnStride;
    for (std::uint32_t i = 0; i < kSegmentRows; ++i) sums[i] += code * column[i];
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void SumColumnsAvx2(const std::int8_t* columns,
                                                    const QueryTerms& terms, std::int32_t* sums) {
  std::fill(sums, sums + kSegmentRows, 0);
  for (const auto& [value, code] : terms) {
    const std::int8_t* column = columns + static_cast<std::size_t>(value) * kColumnStride;
    const __m256i factor = _mm256_set1_epi16(code);
    for (std::uint32_t i = 0; i < kSegmentRows; i += 16) {
      // Products of two codes (at most 127 * 127) fit 16 bits.
      const __m256i products = _mm256_mullo_epi16(
          _mm256_cvtepi8_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(column + i))),
          factor);
      auto* low = reinterpret_cast<__m256i*>(sums + i);
      auto* high = reinterpret_cast<__m256i*>(sums + i + 8);
      _mm256_storeu_si256(
          low, _mm256_add_epi32(_mm256_loadu_si256(low),
                                _mm256_cvtepi16_epi32(_mm256_castsi256_si128(products))));
      _mm256_storeu_si256(
          high, _mm256_add_epi32(_mm256_loadu_si256(high),
                                 _mm256_cvtepi16_epi32(_mm256_extracti128_si256(products, 1))));
    }
  }
}
#endif

using SumColumnsFunction = void (*)(const std::int8_t*, const QueryTerms&, std::int32_t*);

void SumColumns(const std::int8_t* columns, const QueryTerms& terms, std::int32_t* sums) {
#if defined(__x86_64__)
  static const SumColumnsFunction sum =
      __builtin_cpu_supports("avx2") ? SumColumnsAvx2 : SumColumnsPortable;
#else
  static const SumColumnsFunction sum = SumColumnsPortable;
#endif
  sum(columns, terms, sums);
}

// A full segment kept by value: the columns, and the slots' codes side by
// side as well when `keep_codes`.
std::shared_ptr<DenseVectorSnapshot::Segment> ByValue(const DenseVectorSnapshot::Segment& full,
                                                      int dims, bool keep_codes) {
  auto segment = std::make_shared<DenseVectorSnapshot::Segment>(full.scales, full.rows);
  const auto width = static_cast<std::size_t>(dims);
  segment->columns = AllocateCodes(dims, kColumnStride);
  const std::int8_t* codes = full.codes.get();
  std::int8_t* columns = segment->columns.get();
  // In tiles, so that the lines read and written stay in the first-level cache.
  constexpr std::size_t kTile = 64;
  for (std::size_t i0 = 0; i0 < kSegmentRows; i0 += kTile) {
    for (std::size_t v0 = 0; v0 < width; v0 += kTile) {
      const std::size_t v_end = std::min(width, v0 + kTile);
      for (std::size_t i = i0; i < i0 + kTile; ++i) {
        for (std::size_t v = v0; v < v_end; ++v)
          columns[v * kColumnStride + i] = codes[i * width + v];
      }
    }
  }
  if (keep_codes) {
    segment->codes = AllocateCodes(dims);
    std::memcpy(segment->codes.get(), codes, kSegmentRows * width);
  }
  return segment;
}

// Slots the worker adds between two looks at the latest snapshot.
constexpr std::size_t kGraphStep = 256;
// A filter keeping fewer than one row in this many is selective: the graph
// would have to be searched this many times wider to find k of them.
constexpr std::size_t kSelectiveFilter = 10;

// What the graph stores per node: where the slot's codes are (the segment's
// own memory, so the graph holds no second copy of them) and its scale.
struct GraphPoint {
  const std::int8_t* codes;
  float scale;
};

// 1 - dot product: the graph looks for the smallest distance. Its nodes are
// packed without alignment, so they are read through memcpy.
float CodeDistance(const void* a, const void* b, const void* dims) {
  GraphPoint x{};
  GraphPoint y{};
  std::memcpy(&x, a, sizeof(GraphPoint));
  std::memcpy(&y, b, sizeof(GraphPoint));
  const std::int32_t dot = DotCodes(x.codes, y.codes, *static_cast<const int*>(dims));
  return 1.0f - x.scale * y.scale * static_cast<float>(dot);
}

class CodeSpace final : public hnswlib::SpaceInterface<float> {
 public:
  explicit CodeSpace(int dims) : dims_(dims) {}
  std::size_t get_data_size() override { return sizeof(GraphPoint); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return CodeDistance; }
  void* get_dist_func_param() override { return &dims_; }

 private:
  int dims_;
};

std::size_t SlotsOf(const std::vector<std::uint32_t>& visible) {
  return visible.empty() ? 0 : (visible.size() - 1) * kSegmentRows + visible.back();
}

}  // namespace

struct DenseVectorSnapshot::Graph {
  Graph(int dims, std::size_t capacity, const DenseIndexOptions& options)
      : space(dims), nodes(&space, capacity, options.graph_links, options.build_breadth) {}
  CodeSpace space;
  // Searches share it; the worker holds it alone while it adds a slot
  // (adding is not safe beside a search in this graph library).
  mutable std::shared_mutex mutex;
  hnswlib::HierarchicalNSW<float> nodes;  // labels are slots; guarded by mutex
  std::size_t indexed = 0;                // slots [0, indexed) are nodes; guarded by mutex
  // Keeps the codes the nodes point to; touched by the worker only.
  std::vector<std::shared_ptr<Segment>> segments;
};

// The k best (score, row) so far; the top is the worst kept, so a row enters
// only if it beats it: one comparison per row once full.
struct DenseVectorSnapshot::Heap {
  explicit Heap(std::size_t k) : k(k) { rows.reserve(k + 1); }
  void Offer(const std::pair<double, std::int64_t>& entry) {
    if (k == 0) return;
    if (rows.size() < k) {
      rows.push_back(entry);
      std::push_heap(rows.begin(), rows.end(), RanksBefore);
    } else if (RanksBefore(entry, rows.front())) {
      std::pop_heap(rows.begin(), rows.end(), RanksBefore);
      rows.back() = entry;
      std::push_heap(rows.begin(), rows.end(), RanksBefore);
    }
  }
  ScoredRows Sorted() && {
    std::sort_heap(rows.begin(), rows.end(), RanksBefore);
    return std::move(rows);
  }
  std::size_t k;
  ScoredRows rows;
};

std::size_t DenseVectorSnapshot::Scan(const QuantizedVector& query, std::size_t from,
                                      std::size_t to,
                                      const std::unordered_set<std::int64_t>* allowed,
                                      Heap* heap) const {
  std::size_t scored = 0;
  const std::vector<std::uint8_t>& live = *live_;
  const auto dims = static_cast<std::size_t>(dims_);
  QueryTerms terms;
  std::vector<std::int32_t> sums;
  for (std::size_t slot = from; slot < to;) {
    const Segment& segment = *segments_[slot / kSegmentRows];
    const std::size_t base = slot - slot % kSegmentRows;
    const std::size_t end = std::min(to, base + kSegmentRows);
    // A segment kept by value is summed for all its slots at once.
    const bool by_value = segment.columns != nullptr && heap->k > 0;
    if (by_value) {
      if (sums.empty()) {
        terms = NonZero(query);
        sums.resize(kSegmentRows);
      }
      SumColumns(segment.columns.get(), terms, sums.data());
    }
    const std::int8_t* codes = segment.codes.get();
    for (; slot < end; ++slot) {
      if (live[slot] == 0) continue;
      const std::size_t i = slot - base;
      const std::int64_t row = segment.rows[i];
      if (allowed != nullptr && allowed->count(row) == 0) continue;
      ++scored;
      if (heap->k == 0) continue;
      const double dot = by_value ? sums[i] : DotCodes(query.codes.data(), codes + i * dims, dims_);
      heap->Offer({dot * query.scale * segment.scales[i], row});
    }
  }
  return scored;
}

ScoredRows DenseVectorSnapshot::ExactTopK(const float* query, std::size_t k,
                                          const std::unordered_set<std::int64_t>* allowed,
                                          std::size_t* candidates) const {
  Heap heap(std::min(k, live_rows_));
  const std::size_t scored = Scan(Quantize(query, dims_), 0, SlotsOf(visible_), allowed, &heap);
  if (candidates != nullptr) *candidates = scored;
  return std::move(heap).Sorted();
}

ScoredRows DenseVectorSnapshot::TopK(const float* query, std::size_t k,
                                     const std::unordered_set<std::int64_t>* allowed,
                                     std::size_t* candidates, std::size_t breadth) const {
  if (graph_ != nullptr && k > 0 && live_rows_ >= options_.approximate_from &&
      (allowed == nullptr || allowed->size() * kSelectiveFilter >= live_rows_)) {
    if (auto ranked = GraphTopK(query, k, allowed, candidates, breadth)) return std::move(*ranked);
  }
  return ExactTopK(query, k, allowed, candidates);
}

std::size_t DenseVectorSnapshot::GraphSlots() const {
  if (graph_ == nullptr) return 0;
  std::shared_lock lock(graph_->mutex);
  return graph_->indexed;
}

std::optional<ScoredRows> DenseVectorSnapshot::GraphTopK(
    const float* query, std::size_t k, const std::unordered_set<std::int64_t>* allowed,
    std::size_t* candidates, std::size_t breadth) const {
  const std::size_t slots = SlotsOf(visible_);
  const QuantizedVector quantized = Quantize(query, dims_);
  // Dead slots and rows the filter leaves out come back from the graph too:
  // the search is widened by their share so that as many usable ones remain.
  double widen = static_cast<double>(slots) / static_cast<double>(live_rows_);
  if (allowed != nullptr) {
    widen *= static_cast<double>(live_rows_) /
             static_cast<double>(std::max<std::size_t>(allowed->size(), 1));
  }
  const auto wanted = static_cast<std::size_t>(
      std::ceil(static_cast<double>(std::max({k, breadth, options_.search_breadth})) * widen));
  const GraphPoint point{quantized.codes.data(), quantized.scale};
  std::priority_queue<std::pair<float, hnswlib::labeltype>> found;
  std::size_t indexed = 0;
  {
    std::shared_lock lock(graph_->mutex);
    indexed = graph_->indexed;
    // A graph still far behind its rows would leave most of them to the
    // exact tail scan anyway.
    if (indexed * 2 < slots) return std::nullopt;
    found = graph_->nodes.searchKnn(&point, wanted);
  }
  Heap heap(k);
  const std::vector<std::uint8_t>& live = *live_;
  const auto dims = static_cast<std::size_t>(dims_);
  std::size_t from_graph = 0;
  for (; !found.empty(); found.pop()) {
    const std::size_t slot = found.top().second;
    if (slot >= slots || live[slot] == 0) continue;  // newer than this snapshot, or dead
    const Segment& segment = *segments_[slot / kSegmentRows];
    const std::size_t i = slot % kSegmentRows;
    const std::int64_t row = segment.rows[i];
    if (allowed != nullptr && allowed->count(row) == 0) continue;
    ++from_graph;
    // Scored as the exact scan scores it, so both give a row the same score.
    const double dot = DotCodes(quantized.codes.data(), segment.codes.get() + i * dims, dims_);
    heap.Offer({dot * quantized.scale * segment.scales[i], row});
  }
  // Slots committed since the graph last caught up.
  const std::size_t tail = indexed < slots ? Scan(quantized, indexed, slots, allowed, &heap) : 0;
  // Too few came through the filter: the exact scan finds them all.
  if (from_graph + tail < k && (allowed != nullptr || from_graph + tail < live_rows_)) {
    return std::nullopt;
  }
  if (candidates != nullptr) {
    // Rows that match, as the exact scan counts them.
    if (allowed == nullptr) {
      *candidates = live_rows_;
    } else {
      Heap none(0);
      *candidates = Scan(quantized, 0, slots, allowed, &none);
    }
  }
  return std::move(heap).Sorted();
}

void DenseVectorIndex::Batch::Put(std::int64_t row, const float* vector, int dims) {
  changes_.push_back(Change{row, Quantize(vector, dims)});
}

void DenseVectorIndex::Batch::Put(std::int64_t row, QuantizedVector vector) {
  changes_.push_back(Change{row, std::move(vector)});
}

void DenseVectorIndex::Batch::Erase(std::int64_t row) { changes_.push_back(Change{row, {}}); }

DenseVectorIndex::DenseVectorIndex(int dims, DenseIndexOptions options)
    : dims_(dims), options_(options) {
  Reset();
}

DenseVectorIndex::~DenseVectorIndex() {
  {
    std::lock_guard lock(worker_mutex_);
    stopping_ = true;
  }
  worker_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void DenseVectorIndex::Reset() {
  auto empty = std::make_shared<DenseVectorSnapshot>();
  empty->dims_ = dims_;
  empty->options_ = options_;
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
  next->options_ = options_;
  next->graph_ = old->graph_;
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
  if (options_.by_value) {
    // A full segment gets no more slots: it is kept by value from now on.
    // The graph points into the slots' codes, so they stay while it may come.
    const bool keep_codes = options_.approximate_from != std::numeric_limits<std::size_t>::max();
    for (std::size_t s = 0; s < next->segments_.size(); ++s) {
      if (next->visible_[s] == kSegmentRows && next->segments_[s]->columns == nullptr) {
        next->segments_[s] = ByValue(*next->segments_[s], dims_, keep_codes);
      }
    }
  }
  // A new graph is started when the column reaches the threshold, and after
  // a compaction, which numbers the slots anew.
  if (next->graph_ == nullptr && live_rows >= options_.approximate_from) {
    next->graph_ = std::make_shared<DenseVectorSnapshot::Graph>(
        dims_, std::max<std::size_t>(used_slots_ + used_slots_ / 4, kSegmentRows), options_);
  }
  const bool graph = next->graph_ != nullptr;
  {
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = std::move(next);
  }
  if (!graph) return;
  {
    std::lock_guard lock(worker_mutex_);
    pending_ = true;
    if (!worker_.joinable()) worker_ = std::thread([this] { GraphWorker(); });
  }
  worker_wake_.notify_one();
}

void DenseVectorIndex::GraphWorker() {
  std::unique_lock lock(worker_mutex_);
  while (true) {
    worker_wake_.wait(lock, [this] { return stopping_ || pending_; });
    if (stopping_) return;
    pending_ = false;
    busy_ = true;
    lock.unlock();
    ExtendGraph();
    lock.lock();
    busy_ = false;
    worker_idle_.notify_all();
  }
}

void DenseVectorIndex::ExtendGraph() {
  while (!stopping_) {
    const std::shared_ptr<const DenseVectorSnapshot> snapshot = Snapshot();
    const std::shared_ptr<DenseVectorSnapshot::Graph> graph = snapshot->graph_;
    if (graph == nullptr) return;
    const std::size_t slots = SlotsOf(snapshot->visible_);
    // Only the worker changes `indexed`, so it reads it without the lock.
    std::size_t next = graph->indexed;
    if (next >= slots) return;
    const std::size_t stop = std::min(slots, next + kGraphStep);
    for (; next < stop && !stopping_; ++next) {
      const std::size_t s = next / kSegmentRows;
      while (graph->segments.size() <= s) {
        graph->segments.push_back(snapshot->segments_[graph->segments.size()]);
      }
      const DenseVectorSnapshot::Segment& segment = *graph->segments[s];
      const std::size_t i = next % kSegmentRows;
      const GraphPoint point{segment.codes.get() + i * static_cast<std::size_t>(dims_),
                             segment.scales[i]};
      std::unique_lock lock(graph->mutex);
      if (graph->nodes.max_elements_ == next) graph->nodes.resizeIndex(next + next / 2);
      graph->nodes.addPoint(&point, next);
      graph->indexed = next + 1;
    }
  }
}

void DenseVectorIndex::AwaitGraph() {
  std::unique_lock lock(worker_mutex_);
  worker_idle_.wait(lock, [this] { return stopping_ || (!pending_ && !busy_); });
}

void DenseVectorIndex::Compact(DenseVectorSnapshot* snapshot) {
  const auto dims = static_cast<std::size_t>(dims_);
  std::vector<std::shared_ptr<DenseVectorSnapshot::Segment>> segments;
  std::vector<std::uint32_t> visible;
  auto live = std::make_shared<std::vector<std::uint8_t>>();
  std::vector<std::int8_t> scratch;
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
      std::memcpy(to.codes.get() + offset * dims, from.SlotCodes(i, dims_, &scratch), dims);
      to.scales[offset] = from.scales[i];
      to.rows[offset] = from.rows[i];
      visible.back() = offset + 1;
      live->push_back(1);
      slot_of_row_[from.rows[i]] = static_cast<std::uint32_t>(slot);
    }
    slot_base += snapshot->visible_[s];
  }
  used_slots_ = live->size();
  snapshot->graph_ = nullptr;
  snapshot->segments_ = std::move(segments);
  snapshot->visible_ = std::move(visible);
  snapshot->live_ = std::move(live);
}

std::size_t DenseVectorIndex::MemoryBytes() const {
  const auto snapshot = Snapshot();
  std::size_t bytes = snapshot->live_->size();
  for (const auto& segment : snapshot->segments_) {
    const std::size_t copies =
        (segment->codes != nullptr ? 1 : 0) + (segment->columns != nullptr ? 1 : 0);
    bytes += kSegmentRows *
             (copies * static_cast<std::size_t>(dims_) + sizeof(float) + sizeof(std::int64_t));
  }
  return bytes;
}

}  // namespace tarnwick::local_gateway
