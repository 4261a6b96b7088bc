#include "dense_vector_index.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "text_embedding.h"

namespace tarnwick::local_gateway {
namespace {

// Rows per segment: large enough for long sequential scans, small enough that
// a sparse last segment wastes little.
constexpr std::uint32_t kSegmentRows = 4096;

struct AlignedDelete {
  void operator()(float* p) const { ::operator delete[](p, std::align_val_t(64)); }
};

}  // namespace

struct DenseVectorSnapshot::Segment {
  explicit Segment(int dims)
      : vectors(static_cast<float*>(::operator new[](
            sizeof(float) * kSegmentRows * static_cast<std::size_t>(dims), std::align_val_t(64)))),
        rows(kSegmentRows) {}
  std::unique_ptr<float, AlignedDelete> vectors;  // kSegmentRows x dims
  std::vector<std::int64_t> rows;                 // the row key of each slot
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
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const Segment& segment = *segments_[s];
    const float* vectors = segment.vectors.get();
    for (std::uint32_t i = 0; i < visible_[s]; ++i) {
      if (live[slot_base + i] == 0) continue;
      const std::int64_t row = segment.rows[i];
      if (allowed != nullptr && allowed->count(row) == 0) continue;
      ++scored;
      if (k == 0) continue;
      const std::pair<double, std::int64_t> entry(
          Dot(query, vectors + static_cast<std::size_t>(i) * static_cast<std::size_t>(dims_),
              dims_),
          row);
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
  changes_.push_back(Change{row, std::vector<float>(vector, vector + dims)});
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
    if (change.vector.empty()) continue;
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
    std::memcpy(target.vectors.get() + offset * dims, change.vector.data(), dims * sizeof(float));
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
      std::memcpy(to.vectors.get() + offset * dims, from.vectors.get() + i * dims,
                  dims * sizeof(float));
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
             (static_cast<std::size_t>(dims_) * sizeof(float) + sizeof(std::int64_t)) +
         snapshot->live_->size();
}

}  // namespace tarnwick::local_gateway
