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
// Vectors of few non-zero values (the built-in embedding's: a query's words
// touch a few dozen of its 1,024 values) are kept value by value once their
// segment is full: all slots' code for value 0, then for value 1, and so on.
// A search then reads only the values its query touches, and sums the same
// integer products as a row-by-row scan, so scores are identical.
//
// Approximate search: once a column holds `approximate_from` live rows, a
// navigable small-world graph over the same stored codes answers searches.
// The graph is built by a background thread, never on the writer's commit
// path: slots are added in order, and the slots past the graph's watermark
// are scored exactly, so a search always sees exactly its snapshot's rows.
// The graph may hold slots a snapshot does not cover (newer, or dead): its
// answers are filtered by the snapshot's liveness map.
//
// Threading: Apply and Reset are called by one writer at a time (the store's
// write lock). Snapshot and everything on a snapshot are safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarnwick::local_gateway {

// Row keys ranked best first: (score, row key).
using ScoredRows = std::vector<std::pair<double, std::int64_t>>;

// The order of a ranking: the higher score first, then the smaller row key.
inline bool RanksBefore(const std::pair<double, std::int64_t>& a,
                        const std::pair<double, std::int64_t>& b) {
  return a.first != b.first ? a.first > b.first : a.second < b.second;
}

// A vector at 8 bits per value: value i is codes[i] * scale.
struct QuantizedVector {
  float scale = 0.0f;
  std::vector<std::int8_t> codes;
};

QuantizedVector Quantize(const float* vector, int dims);
std::vector<float> Dequantize(const QuantizedVector& vector);
// The dot product of two code arrays of the same length.
std::int32_t DotCodes(const std::int8_t* a, const std::int8_t* b, int size);

// Live rows from which a model's vectors are searched through the approximate
// graph by default. The exact scan's time grows with the rows, the graph's
// hardly: with 384 values on two cores, 4.3 / 7.7 / 15.7 ms against 8.9 / 9.7
// / 11.4 ms at 300,000 / 600,000 / a million rows (with 768 values the scan
// costs twice as much). Below this, scanning is about as fast, and exact.
inline constexpr std::size_t kApproximateFromRows = 600000;

struct DenseIndexOptions {
  std::size_t approximate_from = kApproximateFromRows;
  // Candidates the graph search keeps (at least k): the recall knob. With the
  // two below, scale_bench on a million chunks of real text with 384-value
  // vectors found 0.973 of the exact top 10 at 1,600 (0.952 at 800) in 8.7 ms,
  // against 14.6 ms for the exact scan.
  std::size_t search_breadth = 1600;
  // Links per graph node (twice that on the bottom layer), and the breadth of
  // the search that places a new node: the build cost against the quality
  // of the graph. 16 and 100 built a million nodes in 190 s instead of 640 s,
  // but found only 0.938 of the top 10 even at 3,200; a build breadth of 400
  // found 0.978 at 800 in 6.8 ms, but took 1,517 s to build.
  std::size_t graph_links = 32;
  std::size_t build_breadth = 200;
  // Full segments are kept value by value (see above): for vectors whose
  // queries have few non-zero values. Each row's codes are still kept side
  // by side too while the graph may be needed (approximate_from reachable).
  bool by_value = false;
};

class DenseVectorSnapshot {
 public:
  struct Segment;
  struct Graph;

  // Rows with a vector in this snapshot.
  std::size_t size() const { return live_rows_; }
  int dims() const { return dims_; }

  // The k rows with the largest dot product with `query` (dims() floats),
  // among the rows `allowed` holds (all rows when nullptr). Ties go to the
  // smaller row key. `*candidates`, when given, receives how many rows were
  // scored.
  // Through the approximate graph when the snapshot has one and is large
  // enough, unless `allowed` is selective (see the README); otherwise exact.
  // `breadth` widens the graph search past the index's own (never narrower).
  ScoredRows TopK(const float* query, std::size_t k,
                  const std::unordered_set<std::int64_t>* allowed,
                  std::size_t* candidates = nullptr, std::size_t breadth = 0) const;
  // Slots the approximate graph holds now, some perhaps newer than this
  // snapshot (0 without a graph). For tests and diagnostics.
  std::size_t GraphSlots() const;
  // Always every row scored.
  ScoredRows ExactTopK(const float* query, std::size_t k,
                       const std::unordered_set<std::int64_t>* allowed,
                       std::size_t* candidates = nullptr) const;

 private:
  friend class DenseVectorIndex;
  struct Heap;
  // Scores the live, allowed slots of [from, to) into `heap`; returns how many.
  std::size_t Scan(const QuantizedVector& query, std::size_t from, std::size_t to,
                   const std::unordered_set<std::int64_t>* allowed, Heap* heap) const;
  // Nullopt when the graph cannot answer (not built yet, or too few survive
  // the filter): the caller scans exactly.
  std::optional<ScoredRows> GraphTopK(const float* query, std::size_t k,
                                      const std::unordered_set<std::int64_t>* allowed,
                                      std::size_t* candidates, std::size_t breadth) const;

  int dims_ = 0;
  std::vector<std::shared_ptr<Segment>> segments_;
  std::vector<std::uint32_t> visible_;  // per segment: slots [0, n) belong to this snapshot
  std::shared_ptr<const std::vector<std::uint8_t>> live_;  // per slot, all segments in order
  std::size_t live_rows_ = 0;
  std::shared_ptr<Graph> graph_;  // over this snapshot's slot numbering; may be null
  DenseIndexOptions options_;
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

  explicit DenseVectorIndex(int dims, DenseIndexOptions options = {});
  ~DenseVectorIndex();
  DenseVectorIndex(const DenseVectorIndex&) = delete;
  DenseVectorIndex& operator=(const DenseVectorIndex&) = delete;

  // Publishes a snapshot with the batch applied. Call once the transaction
  // that made the changes has committed.
  void Apply(const Batch& batch);
  // Forgets every row (before a reload, or when the column is rebuilt).
  void Reset();

  std::shared_ptr<const DenseVectorSnapshot> Snapshot() const;

  // Bytes held for vectors and row keys, dead slots included.
  std::size_t MemoryBytes() const;

  // Blocks until the approximate graph (if there is one) holds every slot of
  // the latest snapshot. For benchmarks and tests; searches never wait.
  void AwaitGraph();

 private:
  void Compact(DenseVectorSnapshot* snapshot);
  void GraphWorker();
  // Adds slots to the latest snapshot's graph until it is caught up or the
  // index stops.
  void ExtendGraph();

  const int dims_;
  const DenseIndexOptions options_;
  // Writer state, touched only under the writer's lock (see the threading contract).
  std::unordered_map<std::int64_t, std::uint32_t> slot_of_row_;
  std::size_t used_slots_ = 0;
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const DenseVectorSnapshot> snapshot_;  // guarded by snapshot_mutex_

  // The graph's builder, started with the first graph.
  std::mutex worker_mutex_;
  std::condition_variable worker_wake_;
  std::condition_variable worker_idle_;
  bool pending_ = false;  // a snapshot was published since the worker looked; guarded
  bool busy_ = false;     // the worker is extending the graph; guarded by worker_mutex_
  // Set under worker_mutex_ (so a waiting worker sees it); also read by the
  // worker between slots without the lock.
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

}  // namespace tarnwick::local_gateway
