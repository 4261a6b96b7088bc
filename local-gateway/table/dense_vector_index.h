// DenseVectorIndex: the vectors of one dense column, held in memory in
// contiguous segments so that an exact search is one pass of vectorised dot
// products and a partial sort, with no SQLite row visited.
//
// Vectors are kept at 8 bits per value (a scale per vector, values rounded to
// -127..127 times it), and so is the query while it is scored: a quarter of
// the memory and memory traffic of floats, and integer dot products. For unit
// vectors a score is within about 0.01 of the exact cosine; on the known-item
// sets the rankings are the same as with floats.
//
// Versions: each committed state of the column is a DenseVectorSnapshot, an
// immutable value that a reader keeps for as long as its read transaction
// lasts; later commits never change what it sees. Segments are shared between
// snapshots: a commit writes only into slots no published snapshot covers, and
// marks replaced or deleted rows dead in a copied liveness map.
//
// Threading: Apply and Reset are called by one writer at a time (the store's
// write lock). Snapshot and everything on a snapshot are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarnwick::local_gateway {

// Row keys ranked best first: (score, row key).
using ScoredRows = std::vector<std::pair<double, std::int64_t>>;

// A vector at 8 bits per value: value i is codes[i] * scale.
struct QuantizedVector {
  float scale = 0.0f;
  std::vector<std::int8_t> codes;
};

QuantizedVector Quantize(const float* vector, int dims);
std::vector<float> Dequantize(const QuantizedVector& vector);
// The dot product of two code arrays of the same length.
std::int32_t DotCodes(const std::int8_t* a, const std::int8_t* b, int size);

class DenseVectorSnapshot {
 public:
  struct Segment;

  // Rows with a vector in this snapshot.
  std::size_t size() const { return live_rows_; }
  int dims() const { return dims_; }

  // The k rows with the largest dot product with `query` (dims() floats),
  // among the rows `allowed` holds (all rows when nullptr). Ties go to the
  // smaller row key. `*candidates`, when given, receives how many rows were
  // scored.
  ScoredRows TopK(const float* query, std::size_t k,
                  const std::unordered_set<std::int64_t>* allowed,
                  std::size_t* candidates = nullptr) const;

 private:
  friend class DenseVectorIndex;
  int dims_ = 0;
  std::vector<std::shared_ptr<Segment>> segments_;
  std::vector<std::uint32_t> visible_;  // per segment: slots [0, n) belong to this snapshot
  std::shared_ptr<const std::vector<std::uint8_t>> live_;  // per slot, all segments in order
  std::size_t live_rows_ = 0;
};

class DenseVectorIndex {
 public:
  // The changes of one committed write transaction, in order.
  class Batch {
   public:
    // The row's vector (dims floats, kept quantized); replaces any earlier one.
    void Put(std::int64_t row, const float* vector, int dims);
    // The same for a vector already in the stored form (no second rounding).
    void Put(std::int64_t row, QuantizedVector vector);
    // The row has no vector any more (deleted, or its source became null).
    void Erase(std::int64_t row);
    bool empty() const { return changes_.empty(); }

   private:
    friend class DenseVectorIndex;
    struct Change {
      std::int64_t row;
      QuantizedVector vector;  // no codes: erase
    };
    std::vector<Change> changes_;
  };

  explicit DenseVectorIndex(int dims);

  // Publishes a snapshot with the batch applied. Call once the transaction
  // that made the changes has committed.
  void Apply(const Batch& batch);
  // Forgets every row (before a reload, or when the column is rebuilt).
  void Reset();

  std::shared_ptr<const DenseVectorSnapshot> Snapshot() const;

  // Bytes held for vectors and row keys, dead slots included.
  std::size_t MemoryBytes() const;

 private:
  void Compact(DenseVectorSnapshot* snapshot);

  const int dims_;
  // Writer state, touched only under the writer's lock (see the threading contract).
  std::unordered_map<std::int64_t, std::uint32_t> slot_of_row_;
  std::size_t used_slots_ = 0;
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const DenseVectorSnapshot> snapshot_;  // guarded by snapshot_mutex_
};

}  // namespace tarnwick::local_gateway
