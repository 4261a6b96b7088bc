// SparsePostingIndex: the terms of one sparse column held in memory as
// posting lists, so that a BM25 search reads a few arrays instead of walking
// the full-text index row by row and scoring every row a common term matches.
//
// The index answers searches only; the FTS5 table stays the durable copy and
// the index is filled from it after open. Scores are those of the BM25 function
// over that table (bm25_function.h): the same IDF, the same row count and
// average length (every row of the table counts, rows without a term too),
// the same length of a row (its terms, stop words left out), and ties go to
// the smaller row key.
//
// Postings are grouped in blocks of 128, each with the largest term frequency
// f and the smallest length / f among its rows. From those two, for any k1 >= 0
// and 0 <= b <= 1 given with the query, no row of the block can score more for
// the term than idf (k1 + 1) / (1 + k1 ((1 - b) / max f + b min(length / f) /
// average)). Top rows are found document at a time with MaxScore: terms whose
// bounds together cannot reach the depth-th score found so far only complete
// the score of rows the others found, and a block whose bound cannot reach it
// is skipped whole. Counting the rows that match any term still reads every
// posting of the query's terms once, sequentially.
//
// Versions: each committed state is a SparsePostingSnapshot that a reader keeps
// for its read transaction. Rows are numbered in slots in the order they come;
// a commit adds one immutable segment of postings for its new rows and marks
// the slots of replaced or deleted rows dead in a copied liveness map. Runs of
// eight segments of about one size are merged on commit (dead postings
// dropped), up to segments of about 80,000 rows: larger ones stay side by side
// until there are 64 segments; when half the slots are dead every segment is
// merged into one and slots are numbered afresh.
// Segments are shared between snapshots, never changed once published.
//
// Threading: Apply and Reset are called by one writer at a time (the store's
// write lock). Snapshot and everything on a snapshot are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dense_vector_index.h"  // ScoredRows

namespace tarnwick::local_gateway {

class SparsePostingSnapshot {
 public:
  struct Segment;

  // What one search found.
  struct Result {
    ScoredRows rows;         // at most depth, best first, ties to the smaller row key
    std::size_t total = 0;   // rows that hold any of the terms (and are allowed)
    std::size_t scored = 0;  // rows whose full score was computed
  };

  // Rows (of the full-text table) in this snapshot, and their terms in all.
  std::uint64_t rows() const { return rows_; }
  std::uint64_t tokens() const { return tokens_; }

  // Rows holding each of `terms` (its document frequency), in order: what
  // the full-text table's vocabulary counts, without reading its lists.
  std::vector<std::uint64_t> DocCounts(const std::vector<std::string>& terms) const;

  // BM25 over the distinct `terms` (as the analyser gives them), best rows
  // first, among the rows `allowed` holds (every row when nullptr).
  Result Search(const std::vector<std::string>& terms, double k1, double b, std::size_t depth,
                const std::unordered_set<std::int64_t>* allowed) const;

 private:
  friend class SparsePostingIndex;
  bool Live(std::uint32_t slot) const { return ((*live_)[slot >> 6] >> (slot & 63)) & 1U; }

  std::vector<std::shared_ptr<const Segment>> segments_;    // by slot, in order
  std::shared_ptr<const std::vector<std::uint64_t>> live_;  // one bit per slot
  std::uint32_t slots_ = 0;                                 // slots [0, slots_) exist
  std::uint64_t rows_ = 0;
  std::uint64_t tokens_ = 0;
};

class SparsePostingIndex {
 public:
  // The changes of one committed write transaction, in order.
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(const Batch&);
    Batch& operator=(const Batch&);
    Batch(Batch&&) noexcept;
    Batch& operator=(Batch&&) noexcept;
    // The row's terms in order, as the full-text tokenizer gives them for its
    // text; replaces any earlier terms of the row.
    void Put(std::int64_t row, const std::vector<std::string>& terms);
    // The row is no longer in the full-text table.
    void Erase(std::int64_t row);
    bool empty() const { return changes_.empty(); }
    std::size_t size() const { return changes_.size(); }

   private:
    friend class SparsePostingIndex;
    struct Change {
      std::int64_t row;
      bool erase;
      std::uint32_t first_pair;  // the row's (term, frequency) pairs: [first_pair, next's)
      std::uint32_t length;      // the row's terms, repeats included
    };
    // The id of the term, added when new: open addressing over terms_, since
    // a batch of a large vocabulary meets tens of thousands of distinct terms
    // and a node per term cost more than the rest of Put.
    std::uint32_t IdOf(const std::string& term);
    std::vector<Change> changes_;
    std::vector<std::uint32_t> id_slots_;                         // id + 1 by hash slot; 0 is free
    std::vector<std::string> terms_;                              // by id
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;  // (term id, frequency)
  };

  SparsePostingIndex();
  ~SparsePostingIndex();
  SparsePostingIndex(const SparsePostingIndex&) = delete;
  SparsePostingIndex& operator=(const SparsePostingIndex&) = delete;

  // Publishes a snapshot with the batch applied. Call once the transaction
  // that made the changes has committed.
  void Apply(const Batch& batch);
  // Forgets every row.
  void Reset();

  // While the rows are read from the table elsewhere: Snapshot gives nullptr
  // (searches use the full-text table) and Apply keeps its batches.
  void BeginLoad();
  // `loaded` holds the rows as of BeginLoad; the batches kept since are
  // applied to it, and it becomes this index's state (`loaded` is emptied).
  void FinishLoad(SparsePostingIndex* loaded);
  // The load failed: batches are no longer kept, searches keep using the
  // full-text table.
  void AbandonLoad();

  // Nullptr while loading.
  std::shared_ptr<const SparsePostingSnapshot> Snapshot() const;

  // Bytes held by the latest snapshot's segments and liveness map, and by the
  // writer's map from row key to slot.
  std::size_t MemoryBytes() const;

 private:
  // Merges segments [from, to) of `segments` into one, leaving out dead
  // postings; with `renumber` (every segment), live rows get slots 0, 1, ...
  // and `live`, `slot_of_row_` follow.
  void Merge(std::vector<std::shared_ptr<const SparsePostingSnapshot::Segment>>* segments,
             std::size_t from, std::size_t to, std::vector<std::uint64_t>* live, bool renumber,
             std::uint32_t* slots);

  // Writer state, touched only under the writer's lock.
  std::unordered_map<std::int64_t, std::uint32_t> slot_of_row_;
  bool loading_ = false;
  bool abandoned_ = false;
  std::vector<Batch> pending_;  // committed while loading
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const SparsePostingSnapshot> snapshot_;  // guarded by snapshot_mutex_
};

}  // namespace tarnwick::local_gateway
