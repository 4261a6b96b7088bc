#include "sparse_posting_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace tarnwick::local_gateway {
namespace {

constexpr std::uint32_t kBlockSize = 128;
constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
// Frequencies are kept in a byte; larger ones are looked up beside.
constexpr std::uint32_t kLargeFrequency = 255;
// Bounds are computed in another order than scores: this much more keeps a
// bound above every score it stands for despite rounding.
constexpr double kBoundSlack = 1.0 + 1e-9;
// Segments merge kMergeFanIn at a time, those of one level: a posting is
// copied about log8 of the commits times, and a merge (which builds a term
// dictionary anew) comes once per eight segments of a level. The level of a
// segment grows by one with each merge and starts from its size: a table
// loaded at open is not merged with the next few commits.
constexpr std::size_t kMergeFanIn = 8;
constexpr std::size_t kLevelBase = std::size_t{1} << 15;  // weight of a level-0 segment, at most
// A merge that would make a segment heavier than this is not made: copying
// every posting of a large table again stalls the commit that triggers it,
// while a search pays little per segment. About 80,000 rows of 60 words. (A
// million rows inserted in batches of 1,000: with the 512,000-row merge, that
// tenth of the insert ran at 4,257 rows/s; without it, every tenth at 5,339 or
// more, and sparse search at 2.68 ms against 2.62.)
constexpr std::size_t kMaxMergeWeight = std::size_t{1} << 22;
// Past this many segments (batches of very mixed sizes, or several million
// rows), the last ones merge anyway.
constexpr std::size_t kMaxSegments = 64;

int LevelOf(std::size_t weight) {
  int level = 0;
  for (std::size_t w = weight / kLevelBase; w >= kMergeFanIn; w /= kMergeFanIn) ++level;
  return level;
}

// The largest float not above `value`, so that a bound built from it stays one.
float FloatAtMost(double value) {
  float f = static_cast<float>(value);
  if (static_cast<double>(f) > value) f = std::nextafter(f, 0.0f);
  return f;
}

}  // namespace

// Postings of the terms of the slots [first_slot, first_slot + row_keys.size()).
struct SparsePostingSnapshot::Segment {
  struct Bound {
    std::uint32_t last_slot = 0;  // of the block (unused for a whole term)
    std::uint32_t max_frequency = 0;
    float min_length_per_frequency = std::numeric_limits<float>::infinity();
  };

  std::uint32_t first_slot = 0;
  std::vector<std::int64_t> row_keys;  // by slot - first_slot
  std::vector<std::uint32_t> lengths;  // by slot - first_slot
  std::unordered_map<std::string, std::uint32_t> term_ids;
  std::vector<std::uint32_t> term_start;   // postings of term t: [term_start[t], term_start[t + 1])
  std::vector<std::uint32_t> block_start;  // blocks of term t: [block_start[t], block_start[t + 1])
  std::vector<Bound> term_bounds;          // by term
  std::vector<std::uint32_t> slots;        // by posting, increasing within a term
  std::vector<std::uint8_t> frequencies;   // by posting; kLargeFrequency: see large_frequencies
  std::unordered_map<std::uint32_t, std::uint32_t> large_frequencies;  // by posting
  std::vector<Bound> blocks;

  std::uint32_t end_slot() const { return first_slot + static_cast<std::uint32_t>(lengths.size()); }
  std::uint32_t Frequency(std::uint32_t posting) const {
    const std::uint32_t f = frequencies[posting];
    return f < kLargeFrequency ? f : large_frequencies.at(posting);
  }
  std::size_t Weight() const { return slots.size() + lengths.size(); }
  int level = 0;  // merges wait until kMergeFanIn segments of one level follow each other
  std::size_t MemoryBytes() const {
    std::size_t bytes =
        row_keys.capacity() * sizeof(std::int64_t) + lengths.capacity() * sizeof(std::uint32_t) +
        (term_start.capacity() + block_start.capacity()) * sizeof(std::uint32_t) +
        term_bounds.capacity() * sizeof(Bound) + slots.capacity() * sizeof(std::uint32_t) +
        frequencies.capacity() + blocks.capacity() * sizeof(Bound) + large_frequencies.size() * 32;
    // A hash node, its bucket and the string's own heap block, about.
    for (const auto& [term, id] : term_ids) {
      bytes += 48 + (term.size() > 15 ? term.size() + 1 : 0);
    }
    return bytes;
  }
};

namespace {

using Segment = SparsePostingSnapshot::Segment;

// Fills a segment term by term; the per-slot arrays must be set first.
class SegmentBuilder {
 public:
  explicit SegmentBuilder(std::shared_ptr<Segment> segment) : segment_(std::move(segment)) {
    segment_->term_start.push_back(0);
    segment_->block_start.push_back(0);
  }

  void Reserve(std::size_t terms, std::size_t postings) {
    segment_->term_ids.reserve(terms);
    segment_->term_start.reserve(terms + 1);
    segment_->block_start.reserve(terms + 1);
    segment_->term_bounds.reserve(terms);
    segment_->slots.reserve(postings);
    segment_->frequencies.reserve(postings);
    segment_->blocks.reserve(postings / kBlockSize + terms);
  }

  // Postings of one term follow, by increasing slot.
  void Add(std::uint32_t slot, std::uint32_t frequency) {
    Segment& s = *segment_;
    const auto posting = static_cast<std::uint32_t>(s.slots.size());
    if ((posting - s.term_start.back()) % kBlockSize == 0) s.blocks.emplace_back();
    s.slots.push_back(slot);
    s.frequencies.push_back(static_cast<std::uint8_t>(std::min(frequency, kLargeFrequency)));
    if (frequency >= kLargeFrequency) s.large_frequencies.emplace(posting, frequency);
    Segment::Bound& block = s.blocks.back();
    block.last_slot = slot;
    block.max_frequency = std::max(block.max_frequency, frequency);
    block.min_length_per_frequency =
        std::min(block.min_length_per_frequency,
                 FloatAtMost(static_cast<double>(s.lengths[slot - s.first_slot]) / frequency));
  }

  // Closes the term whose postings were just added; a term without any is dropped.
  void EndTerm(std::string_view term) {
    Segment& s = *segment_;
    if (s.slots.size() == s.term_start.back()) return;
    Segment::Bound whole;
    for (std::size_t i = s.block_start.back(); i < s.blocks.size(); ++i) {
      whole.max_frequency = std::max(whole.max_frequency, s.blocks[i].max_frequency);
      whole.min_length_per_frequency =
          std::min(whole.min_length_per_frequency, s.blocks[i].min_length_per_frequency);
    }
    s.term_ids.emplace(std::string(term), static_cast<std::uint32_t>(s.term_bounds.size()));
    s.term_bounds.push_back(whole);
    s.term_start.push_back(static_cast<std::uint32_t>(s.slots.size()));
    s.block_start.push_back(static_cast<std::uint32_t>(s.blocks.size()));
  }

  std::shared_ptr<const Segment> Finish(int level = 0) {
    segment_->level = std::max(level, LevelOf(segment_->Weight()));
    return std::move(segment_);
  }

 private:
  std::shared_ptr<Segment> segment_;
};

std::size_t SegmentAt(const std::vector<std::shared_ptr<const Segment>>& segments,
                      std::uint32_t slot) {
  const auto it =
      std::upper_bound(segments.begin(), segments.end(), slot,
                       [](std::uint32_t s, const std::shared_ptr<const Segment>& segment) {
                         return s < segment->first_slot;
                       });
  return static_cast<std::size_t>(it - segments.begin()) - 1;
}

void SetBit(std::vector<std::uint64_t>* bits, std::uint32_t slot, bool on) {
  if (bits->size() <= slot >> 6) bits->resize((slot >> 6) + 1, 0);
  const std::uint64_t mask = std::uint64_t{1} << (slot & 63);
  if (on) {
    (*bits)[slot >> 6] |= mask;
  } else {
    (*bits)[slot >> 6] &= ~mask;
  }
}

// Set bits of [from, to).
std::size_t CountBits(const std::vector<std::uint64_t>& bits, std::uint32_t from,
                      std::uint32_t to) {
  std::size_t count = 0;
  for (std::uint32_t slot = from; slot < to;) {
    const std::uint32_t word = slot >> 6;
    const std::uint32_t shift = slot & 63;
    const std::uint32_t take = std::min<std::uint32_t>(64 - shift, to - slot);
    std::uint64_t value = word < bits.size() ? bits[word] >> shift : 0;
    if (take < 64) value &= (std::uint64_t{1} << take) - 1;
    count += static_cast<std::size_t>(std::popcount(value));
    slot += take;
  }
  return count;
}

// Where `term`'s probe sequence starts in a table of `mask` + 1 slots (a power
// of two).
std::size_t HomeSlot(const std::string& term, std::size_t mask) {
  const std::size_t hash = std::hash<std::string>{}(term);
  return hash & mask;
}

// The first free slot of `term`'s probe sequence.
std::size_t FreeSlot(const std::vector<std::uint32_t>& slots, const std::string& term) {
  const std::size_t mask = slots.size() - 1;
  std::size_t at = HomeSlot(term, mask);
  while (slots[at] != 0) at = (at + 1) & mask;
  return at;
}

}  // namespace

// ---- Batch ----

SparsePostingIndex::Batch::Batch() = default;
SparsePostingIndex::Batch::~Batch() = default;
SparsePostingIndex::Batch::Batch(const Batch&) = default;
SparsePostingIndex::Batch& SparsePostingIndex::Batch::operator=(const Batch&) = default;
SparsePostingIndex::Batch::Batch(Batch&&) noexcept = default;
SparsePostingIndex::Batch& SparsePostingIndex::Batch::operator=(Batch&&) noexcept = default;

void SparsePostingIndex::Batch::Put(std::int64_t row, const std::vector<std::string>& terms) {
  thread_local std::vector<std::uint32_t> ids;
  ids.clear();
  for (const std::string& term : terms) ids.push_back(IdOf(term));
  std::sort(ids.begin(), ids.end());
  changes_.push_back(Change{row, false, static_cast<std::uint32_t>(pairs_.size()),
                            static_cast<std::uint32_t>(terms.size())});
  for (std::size_t i = 0; i < ids.size();) {
    std::size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    pairs_.emplace_back(ids[i], static_cast<std::uint32_t>(j - i));
    i = j;
  }
}

std::uint32_t SparsePostingIndex::Batch::IdOf(const std::string& term) {
  // At most half full: probes stay short.
  if ((terms_.size() + 1) * 2 > id_slots_.size()) {
    std::vector<std::uint32_t> grown(std::max<std::size_t>(1024, id_slots_.size() * 2), 0);
    for (std::uint32_t id = 0; id < terms_.size(); ++id) {
      grown[FreeSlot(grown, terms_[id])] = id + 1;
    }
    id_slots_ = std::move(grown);
  }
  const std::size_t mask = id_slots_.size() - 1;
  std::size_t at = HomeSlot(term, mask);
  while (id_slots_[at] != 0) {
    if (terms_[id_slots_[at] - 1] == term) return id_slots_[at] - 1;
    at = (at + 1) & mask;
  }
  const auto id = static_cast<std::uint32_t>(terms_.size());
  terms_.push_back(term);
  id_slots_[at] = id + 1;
  return id;
}

void SparsePostingIndex::Batch::Erase(std::int64_t row) {
  changes_.push_back(Change{row, true, static_cast<std::uint32_t>(pairs_.size()), 0});
}

// ---- Index ----

SparsePostingIndex::SparsePostingIndex() { Reset(); }
SparsePostingIndex::~SparsePostingIndex() = default;

void SparsePostingIndex::Reset() {
  slot_of_row_.clear();
  loading_ = abandoned_ = false;
  pending_.clear();
  auto empty = std::make_shared<SparsePostingSnapshot>();
  empty->live_ = std::make_shared<const std::vector<std::uint64_t>>();
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = std::move(empty);
}

void SparsePostingIndex::BeginLoad() {
  Reset();
  loading_ = true;
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = nullptr;
}

void SparsePostingIndex::FinishLoad(SparsePostingIndex* loaded) {
  for (const Batch& batch : pending_) loaded->Apply(batch);
  pending_.clear();
  loading_ = false;
  slot_of_row_ = std::move(loaded->slot_of_row_);
  std::shared_ptr<const SparsePostingSnapshot> snapshot = loaded->Snapshot();
  loaded->Reset();
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = std::move(snapshot);
}

void SparsePostingIndex::AbandonLoad() {
  abandoned_ = true;
  pending_.clear();
}

std::shared_ptr<const SparsePostingSnapshot> SparsePostingIndex::Snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return snapshot_;
}

std::size_t SparsePostingIndex::MemoryBytes() const {
  const std::shared_ptr<const SparsePostingSnapshot> snapshot = Snapshot();
  if (snapshot == nullptr) return 0;
  std::size_t bytes = snapshot->live_->capacity() * sizeof(std::uint64_t);
  for (const auto& segment : snapshot->segments_) bytes += segment->MemoryBytes();
  // A hash node of the row map and its bucket, about.
  return bytes + slot_of_row_.size() * 40;
}

void SparsePostingIndex::Apply(const Batch& batch) {
  if (batch.empty() || abandoned_) return;
  if (loading_) {
    pending_.push_back(batch);
    return;
  }
  const std::shared_ptr<const SparsePostingSnapshot> current = Snapshot();
  auto next = std::make_shared<SparsePostingSnapshot>(*current);
  auto live = std::make_shared<std::vector<std::uint64_t>>(*current->live_);
  std::uint32_t slots = current->slots_;
  const std::uint32_t first_new = slots;
  std::vector<std::uint32_t> new_lengths;  // by slot - first_new
  std::vector<std::uint32_t> change_slot(batch.changes_.size(), kNoSlot);
  std::size_t new_pairs = 0;
  for (std::size_t c = 0; c < batch.changes_.size(); ++c) {
    const Batch::Change& change = batch.changes_[c];
    if (const auto old = slot_of_row_.find(change.row); old != slot_of_row_.end()) {
      const std::uint32_t slot = old->second;
      std::uint32_t length = 0;
      if (slot >= first_new) {
        length = new_lengths[slot - first_new];
      } else {
        const Segment& segment = *next->segments_[SegmentAt(next->segments_, slot)];
        length = segment.lengths[slot - segment.first_slot];
      }
      SetBit(live.get(), slot, false);
      --next->rows_;
      next->tokens_ -= length;
      if (change.erase) slot_of_row_.erase(old);
    }
    if (change.erase) continue;
    const std::uint32_t slot = slots++;
    slot_of_row_[change.row] = slot;
    change_slot[c] = slot;
    new_lengths.push_back(change.length);
    SetBit(live.get(), slot, true);
    ++next->rows_;
    next->tokens_ += change.length;
    const std::uint32_t end = c + 1 < batch.changes_.size()
                                  ? batch.changes_[c + 1].first_pair
                                  : static_cast<std::uint32_t>(batch.pairs_.size());
    new_pairs += end - change.first_pair;
  }

  if (slots > first_new) {
    // The new rows' postings, term by term: a counting sort keeps slots in order.
    auto segment = std::make_shared<Segment>();
    segment->first_slot = first_new;
    segment->lengths = std::move(new_lengths);
    segment->row_keys.reserve(slots - first_new);
    std::vector<std::uint32_t> start(batch.terms_.size() + 1, 0);
    for (std::size_t c = 0; c < batch.changes_.size(); ++c) {
      if (change_slot[c] == kNoSlot) continue;
      segment->row_keys.push_back(batch.changes_[c].row);
      const std::uint32_t end = c + 1 < batch.changes_.size()
                                    ? batch.changes_[c + 1].first_pair
                                    : static_cast<std::uint32_t>(batch.pairs_.size());
      for (std::uint32_t p = batch.changes_[c].first_pair; p < end; ++p) {
        ++start[batch.pairs_[p].first + 1];
      }
    }
    for (std::size_t t = 1; t < start.size(); ++t) start[t] += start[t - 1];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted(new_pairs);  // (slot, frequency)
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t c = 0; c < batch.changes_.size(); ++c) {
      if (change_slot[c] == kNoSlot) continue;
      const std::uint32_t end = c + 1 < batch.changes_.size()
                                    ? batch.changes_[c + 1].first_pair
                                    : static_cast<std::uint32_t>(batch.pairs_.size());
      for (std::uint32_t p = batch.changes_[c].first_pair; p < end; ++p) {
        sorted[fill[batch.pairs_[p].first]++] = {change_slot[c], batch.pairs_[p].second};
      }
    }
    SegmentBuilder builder(std::move(segment));
    builder.Reserve(batch.terms_.size(), new_pairs);
    for (std::size_t t = 0; t < batch.terms_.size(); ++t) {
      for (std::uint32_t p = start[t]; p < start[t + 1]; ++p) {
        builder.Add(sorted[p].first, sorted[p].second);
      }
      builder.EndTerm(batch.terms_[t]);
    }
    next->segments_.push_back(builder.Finish());
  }

  // The last kMergeFanIn segments merge when they are of one level. Many dead
  // slots: everything merges and slots are numbered afresh.
  auto& segments = next->segments_;
  if (slots - next->rows_ > next->rows_ && slots - next->rows_ > 1024) {
    Merge(&segments, 0, segments.size(), live.get(), true, &slots);
  } else {
    while (segments.size() >= kMergeFanIn) {
      const std::size_t from = segments.size() - kMergeFanIn;
      const bool one_level =
          std::all_of(segments.begin() + static_cast<std::ptrdiff_t>(from), segments.end(),
                      [&](const auto& s) { return s->level == segments[from]->level; });
      std::size_t weight = 0;
      for (std::size_t s = from; s < segments.size(); ++s) weight += segments[s]->Weight();
      if ((!one_level || weight > kMaxMergeWeight) && segments.size() <= kMaxSegments) break;
      Merge(&segments, from, segments.size(), live.get(), false, &slots);
    }
  }
  next->slots_ = slots;
  live->resize((slots + 63) / 64, 0);
  next->live_ = std::move(live);
  std::lock_guard lock(snapshot_mutex_);
  snapshot_ = std::move(next);
}

void SparsePostingIndex::Merge(std::vector<std::shared_ptr<const Segment>>* segments,
                               std::size_t from, std::size_t to, std::vector<std::uint64_t>* live,
                               bool renumber, std::uint32_t* slots) {
  const auto first = segments->begin() + static_cast<std::ptrdiff_t>(from);
  const auto last = segments->begin() + static_cast<std::ptrdiff_t>(to);
  const auto is_live = [&](std::uint32_t slot) {
    return slot >> 6 < live->size() && (((*live)[slot >> 6] >> (slot & 63)) & 1U) != 0;
  };
  auto merged = std::make_shared<Segment>();
  merged->first_slot = renumber ? 0 : (*first)->first_slot;
  // With renumbering, the new slot of each old one that is live.
  std::vector<std::uint32_t> new_slot;
  std::size_t postings = 0;
  // Each distinct term once, in order of first sight, and where each segment
  // keeps it: one pass over every segment's terms, so that no segment is asked
  // for a term it does not hold (with a large vocabulary most are not).
  std::vector<std::string_view> terms;
  std::vector<std::uint32_t> term_of;  // by (segment, id) in segment order
  {
    std::size_t entries = 0;
    for (auto it = first; it != last; ++it) {
      postings += (*it)->slots.size();
      entries += (*it)->term_ids.size();
    }
    std::unordered_map<std::string_view, std::uint32_t> index_of;
    index_of.reserve(entries);
    term_of.reserve(entries);
    for (auto it = first; it != last; ++it) {
      const std::size_t base = term_of.size();
      term_of.resize(base + (*it)->term_ids.size());
      for (const auto& [term, id] : (*it)->term_ids) {
        const auto [known, added] =
            index_of.try_emplace(term, static_cast<std::uint32_t>(terms.size()));
        if (added) terms.push_back(term);
        term_of[base + id] = known->second;
      }
    }
  }
  // The (segment, id) pairs of each term, segments in slot order: a counting sort.
  std::vector<std::uint32_t> start(terms.size() + 1, 0);
  for (const std::uint32_t t : term_of) ++start[t + 1];
  for (std::size_t t = 1; t < start.size(); ++t) start[t] += start[t - 1];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> holders(term_of.size());
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    std::size_t base = 0;
    for (auto it = first; it != last; ++it) {
      const auto segment = static_cast<std::uint32_t>(it - first);
      const std::size_t count = (*it)->term_ids.size();
      for (std::size_t id = 0; id < count; ++id) {
        holders[fill[term_of[base + id]]++] = {segment, static_cast<std::uint32_t>(id)};
      }
      base += count;
    }
  }
  for (auto it = first; it != last; ++it) {
    const Segment& segment = **it;
    for (std::uint32_t i = 0; i < segment.lengths.size(); ++i) {
      const std::uint32_t slot = segment.first_slot + i;
      if (renumber) {
        if (new_slot.size() <= slot) new_slot.resize(slot + 1, kNoSlot);
        if (!is_live(slot)) continue;
        new_slot[slot] = static_cast<std::uint32_t>(merged->lengths.size());
      }
      merged->row_keys.push_back(segment.row_keys[i]);
      merged->lengths.push_back(segment.lengths[i]);
    }
  }
  SegmentBuilder builder(merged);
  builder.Reserve(terms.size(), postings);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (std::uint32_t h = start[t]; h < start[t + 1]; ++h) {
      const Segment& segment = **(first + holders[h].first);
      const std::uint32_t id = holders[h].second;
      for (std::uint32_t p = segment.term_start[id]; p < segment.term_start[id + 1]; ++p) {
        const std::uint32_t slot = segment.slots[p];
        if (!is_live(slot)) continue;
        builder.Add(renumber ? new_slot[slot] : slot, segment.Frequency(p));
      }
    }
    builder.EndTerm(terms[t]);
  }
  int level = 0;
  for (auto it = first; it != last; ++it) level = std::max(level, (*it)->level + 1);
  std::shared_ptr<const Segment> done = builder.Finish(level);
  if (renumber) {
    for (auto& [row, slot] : slot_of_row_) slot = new_slot[slot];
    *slots = static_cast<std::uint32_t>(done->lengths.size());
    live->assign((*slots + 63) / 64, ~std::uint64_t{0});
    if (*slots % 64 != 0) live->back() = (std::uint64_t{1} << (*slots % 64)) - 1;
  }
  segments->erase(first, last);
  segments->insert(segments->begin() + static_cast<std::ptrdiff_t>(from), std::move(done));
}

// ---- Search ----

namespace {

// The BM25 terms of one query, in the forms its loops need.
struct Scoring {
  double k1 = 0;
  double b = 0;
  double average = 0;          // row length over all rows; 0 when no row has a term
  double inverse_average = 0;  // for bounds only

  // Exactly as the BM25 function of the full-text index computes it.
  double Term(double idf, double f, std::uint32_t length) const {
    const double relative = average > 0 ? static_cast<double>(length) / average : 1.0;
    return idf * f * (k1 + 1.0) / (f + k1 * (1.0 - b + b * relative));
  }
  // At least Term(idf, f, length) for every f <= max_frequency and length / f
  // >= min_length_per_frequency.
  double Bound(double idf, const Segment::Bound& bound) const {
    if (bound.max_frequency == 0) return 0.0;
    const double spread =
        (1.0 - b) / bound.max_frequency + b * static_cast<double>(bound.min_length_per_frequency) *
                                              (average > 0 ? inverse_average : 0.0);
    return idf * (k1 + 1.0) / (1.0 + k1 * spread) * kBoundSlack;
  }
};

struct Cursor {
  const Segment* segment = nullptr;
  std::uint32_t pos = 0;    // current posting
  std::uint32_t end = 0;    // past the term's last posting
  std::uint32_t first = 0;  // the term's first posting
  std::uint32_t first_block = 0;
  std::uint32_t block = kNoSlot;  // the block whose bound is cached, relative to first_block
  double block_bound = 0;
  double idf = 0;
  double bound = 0;  // over the whole term in the segment
  std::size_t term = 0;

  std::uint32_t Doc() const { return pos < end ? segment->slots[pos] : kNoSlot; }
  std::uint32_t BlockOf(std::uint32_t posting) const { return (posting - first) / kBlockSize; }
  const Segment::Bound& BlockAt(std::uint32_t b) const { return segment->blocks[first_block + b]; }
  std::uint32_t BlockEnd(std::uint32_t b) const {
    return std::min(end, first + (b + 1) * kBlockSize);
  }
  double BlockBound(const Scoring& scoring) {
    const std::uint32_t b = BlockOf(pos);
    if (b != block) {
      block = b;
      block_bound = scoring.Bound(idf, BlockAt(b));
    }
    return block_bound;
  }
  // Moves to the block that may hold `slot` (the first whose last slot is at
  // least it), without reading its postings. False when the term has none left.
  bool SeekBlock(std::uint32_t slot) {
    if (pos >= end) return false;
    std::uint32_t b = BlockOf(pos);
    const std::uint32_t blocks = BlockOf(end - 1) + 1;
    while (b < blocks && BlockAt(b).last_slot < slot) ++b;
    if (b == blocks) {
      pos = end;
      return false;
    }
    pos = std::max(pos, first + b * kBlockSize);
    return true;
  }
  // The first posting at or past `slot`, within the current block.
  void SeekInBlock(std::uint32_t slot) {
    const std::uint32_t block_end = BlockEnd(BlockOf(pos));
    const std::uint32_t* begin = segment->slots.data();
    pos =
        static_cast<std::uint32_t>(std::lower_bound(begin + pos, begin + block_end, slot) - begin);
  }
};

}  // namespace

std::vector<std::uint64_t> SparsePostingSnapshot::DocCounts(
    const std::vector<std::string>& terms) const {
  std::vector<std::uint64_t> counts(terms.size(), 0);
  for (const auto& segment : segments_) {
    const bool all_live =
        CountBits(*live_, segment->first_slot, segment->end_slot()) == segment->lengths.size();
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const auto found = segment->term_ids.find(terms[i]);
      if (found == segment->term_ids.end()) continue;
      const std::uint32_t* slot = segment->slots.data() + segment->term_start[found->second];
      const std::uint32_t* const slot_end =
          segment->slots.data() + segment->term_start[found->second + 1];
      if (all_live) {
        counts[i] += static_cast<std::uint64_t>(slot_end - slot);
        continue;
      }
      for (; slot != slot_end; ++slot) counts[i] += Live(*slot) ? 1 : 0;
    }
  }
  return counts;
}

SparsePostingSnapshot::Result SparsePostingSnapshot::Search(
    const std::vector<std::string>& terms, double k1, double b, std::size_t depth,
    const std::unordered_set<std::int64_t>* allowed) const {
  Result result;
  const std::size_t m = terms.size();
  if (m == 0 || rows_ == 0) return result;

  // Each term's postings in each segment.
  std::vector<std::uint32_t> ids(segments_.size() * m, kNoSlot);
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    for (std::size_t i = 0; i < m; ++i) {
      const auto found = segments_[s]->term_ids.find(terms[i]);
      if (found != segments_[s]->term_ids.end()) ids[s * m + i] = found->second;
    }
  }

  // Live rows per term (the document frequency) and the rows that hold any
  // term, in one sequential pass over the postings.
  thread_local std::vector<std::uint64_t> any;
  any.assign((slots_ + 63) / 64, 0);
  std::vector<std::uint64_t> frequency(m, 0);
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const Segment& segment = *segments_[s];
    const bool all_live =
        CountBits(*live_, segment.first_slot, segment.end_slot()) == segment.lengths.size();
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t id = ids[s * m + i];
      if (id == kNoSlot) continue;
      const std::uint32_t* slot = segment.slots.data() + segment.term_start[id];
      const std::uint32_t* const slot_end = segment.slots.data() + segment.term_start[id + 1];
      if (all_live) {
        frequency[i] += static_cast<std::uint64_t>(slot_end - slot);
        for (; slot != slot_end; ++slot) any[*slot >> 6] |= std::uint64_t{1} << (*slot & 63);
      } else {
        for (; slot != slot_end; ++slot) {
          if (!Live(*slot)) continue;
          ++frequency[i];
          any[*slot >> 6] |= std::uint64_t{1} << (*slot & 63);
        }
      }
    }
  }
  if (allowed == nullptr) {
    for (const std::uint64_t word : any)
      result.total += static_cast<std::size_t>(std::popcount(word));
  } else {
    for (const auto& segment : segments_) {
      for (std::uint32_t slot = segment->first_slot; slot < segment->end_slot();) {
        const std::uint64_t word = any[slot >> 6] >> (slot & 63);
        if (word == 0) {
          slot = (slot | 63) + 1;
          continue;
        }
        slot += static_cast<std::uint32_t>(std::countr_zero(word));
        if (slot >= segment->end_slot()) break;
        if (allowed->count(segment->row_keys[slot - segment->first_slot]) != 0) ++result.total;
        ++slot;
      }
    }
  }
  if (depth == 0 || result.total == 0) return result;

  Scoring scoring;
  scoring.k1 = k1;
  scoring.b = b;
  scoring.average = static_cast<double>(tokens_) / static_cast<double>(rows_);
  scoring.inverse_average = scoring.average > 0 ? 1.0 / scoring.average : 0.0;
  const double rows = static_cast<double>(rows_);
  std::vector<double> idf(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double n = static_cast<double>(frequency[i]);
    idf[i] = std::log(1.0 + (rows - n + 0.5) / (n + 0.5));
  }

  // The best rows so far, the worst of them first.
  ScoredRows heap;
  heap.reserve(std::min(depth, result.total));
  const double kNone = -std::numeric_limits<double>::infinity();
  double threshold = kNone;  // a row must score at least this to enter
  std::vector<double> contribution(m, 0.0);
  std::vector<std::size_t> touched;
  touched.reserve(m);
  std::vector<Cursor> cursors;
  std::vector<double> prefix;  // prefix[i]: the bounds of cursors[0..i] together

  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const Segment& segment = *segments_[s];
    cursors.clear();
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t id = ids[s * m + i];
      if (id == kNoSlot || frequency[i] == 0) continue;
      Cursor c;
      c.segment = &segment;
      c.first = c.pos = segment.term_start[id];
      c.end = segment.term_start[id + 1];
      c.first_block = segment.block_start[id];
      c.idf = idf[i];
      c.bound = scoring.Bound(idf[i], segment.term_bounds[id]);
      c.term = i;
      cursors.push_back(c);
    }
    if (cursors.empty()) continue;
    std::sort(cursors.begin(), cursors.end(),
              [](const Cursor& x, const Cursor& y) { return x.bound < y.bound; });
    const std::size_t n = cursors.size();
    prefix.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      prefix[i] = (i > 0 ? prefix[i - 1] : 0.0) + cursors[i].bound;
    // Cursors [essential, n) find the candidates; the others only complete them.
    std::size_t essential = 0;
    const auto settle = [&] {
      while (essential < n && prefix[essential] < threshold) ++essential;
    };
    settle();
    while (essential < n) {
      std::uint32_t doc = kNoSlot;
      for (std::size_t i = essential; i < n; ++i) doc = std::min(doc, cursors[i].Doc());
      if (doc == kNoSlot) break;
      const double others = essential > 0 ? prefix[essential - 1] : 0.0;
      if (threshold != kNone) {
        // Every row up to the nearest end of the essential cursors' blocks
        // scores at most their blocks' bounds and the others' whole bounds.
        double bound = others;
        std::uint32_t until = kNoSlot;
        for (std::size_t i = essential; i < n; ++i) {
          Cursor& c = cursors[i];
          if (c.pos >= c.end) continue;
          bound += c.BlockBound(scoring);
          until = std::min(until, c.BlockAt(c.BlockOf(c.pos)).last_slot);
        }
        if (bound < threshold) {
          for (std::size_t i = essential; i < n; ++i) {
            Cursor& c = cursors[i];
            if (c.pos >= c.end) continue;
            const std::uint32_t block_end = c.BlockEnd(c.BlockOf(c.pos));
            const std::uint32_t* begin = segment.slots.data();
            c.pos = static_cast<std::uint32_t>(
                std::upper_bound(begin + c.pos, begin + block_end, until) - begin);
          }
          continue;
        }
      }
      const auto advance = [&] {
        for (std::size_t i = essential; i < n; ++i) {
          if (cursors[i].Doc() == doc) ++cursors[i].pos;
        }
      };
      if (!Live(doc)) {
        advance();
        continue;
      }
      const std::uint32_t length = segment.lengths[doc - segment.first_slot];
      double score = 0.0;
      touched.clear();
      for (std::size_t i = essential; i < n; ++i) {
        const Cursor& c = cursors[i];
        if (c.Doc() != doc) continue;
        const double part = scoring.Term(c.idf, segment.Frequency(c.pos), length);
        contribution[c.term] = part;
        touched.push_back(c.term);
        score += part;
      }
      bool pruned = score + others < threshold;
      for (std::size_t i = essential; i-- > 0 && !pruned;) {
        if (score + prefix[i] < threshold) {
          pruned = true;
          break;
        }
        Cursor& c = cursors[i];
        if (!c.SeekBlock(doc)) continue;
        if (score + c.BlockBound(scoring) + (i > 0 ? prefix[i - 1] : 0.0) < threshold) {
          pruned = true;  // not even this term's block and all the rest together suffice
          break;
        }
        c.SeekInBlock(doc);
        if (c.Doc() != doc) continue;
        const double part = scoring.Term(c.idf, segment.Frequency(c.pos), length);
        contribution[c.term] = part;
        touched.push_back(c.term);
        score += part;
      }
      const std::int64_t row = segment.row_keys[doc - segment.first_slot];
      if (!pruned && (allowed == nullptr || allowed->count(row) != 0)) {
        // The sum in the query's order of terms, as the BM25 function adds.
        std::sort(touched.begin(), touched.end());
        double exact = 0.0;
        for (const std::size_t t : touched) exact += contribution[t];
        ++result.scored;
        const std::pair<double, std::int64_t> entry{exact, row};
        if (heap.size() < depth) {
          heap.push_back(entry);
          std::push_heap(heap.begin(), heap.end(), RanksBefore);
        } else if (RanksBefore(entry, heap.front())) {
          std::pop_heap(heap.begin(), heap.end(), RanksBefore);
          heap.back() = entry;
          std::push_heap(heap.begin(), heap.end(), RanksBefore);
        }
        if (heap.size() == depth) {
          threshold = heap.front().first;
          settle();
        }
      }
      advance();
    }
  }
  std::sort(heap.begin(), heap.end(), RanksBefore);
  result.rows = std::move(heap);
  return result;
}

}  // namespace tarnwick::local_gateway
