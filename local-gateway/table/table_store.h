// TableStore: the rows table of the local gateway's TABLE endpoint, kept in one
// SQLite database file (WAL mode). Rows are JSON objects whose keys become
// columns the first time they are seen; embedding targets hold a dense vector
// (from an Embedder, embedder.h) or a full-text index over a source column.
// The table records the model its dense vectors came from and their length,
// and refuses to open under another model unless told to compute them again.
//
// Each operation takes a request body already parsed as JSON (of any type; it
// is checked here) and gives the HTTP status and JSON body to answer with:
// {"success":true,"data":{...}} or {"success":false,"error":"..."}. Bad input is
// a 4xx, an internal failure a 500; nothing throws.
//
// Thread-safe: operations may run concurrently from any number of threads.
// Writes are serialised on one connection and committed before they answer;
// reads use a pool of connections and see one consistent snapshot each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <unordered_map>
#include <vector>

#include "table_json.h"

namespace tarnwick::local_gateway {

class DenseVectorIndex;
class SparsePostingIndex;
class Database;
class Embedder;
namespace table_internal {
struct Failure;
}

// Bounds on what one request may cost. Defaults suit one machine's documents.
struct TableLimits {
  // Wall time one request's statements may run before they are stopped.
  std::chrono::milliseconds statement_time{30000};
  // Largest text or blob one value may be (SQLite's length limit).
  std::int64_t max_value_bytes = std::int64_t{64} << 20;
  // Largest answer one scan or search may build (the values' bytes).
  std::int64_t max_answer_bytes = std::int64_t{256} << 20;
  // Columns the rows table may grow to, embedding targets included.
  int max_columns = 1000;
  // Distinct words a sparse query may hold.
  int max_query_words = 1024;
  // Live rows from which a dense column is searched through its approximate
  // graph rather than scanned whole; the largest value: never. Unset: a
  // model's vectors from kApproximateFromRows, the built-in embedding's never
  // (their scan reads only the values a query touches, and on them the graph
  // is slower than the scan and finds too few of its top 10: see the README).
  std::optional<std::size_t> approximate_from_rows;
};

// Asked now and then while a request's statements run; true stops them (the
// client has gone). Empty: never.
using CancelCheck = std::function<bool()>;

struct TableAnswer {  // NOLINT(bugprone-exception-escape): its JSON member's destructor may
                      // allocate
  int status = 200;   // HTTP status to send
  Json body;          // {"success":true,"data":{...}} or {"success":false,"error":"..."}
};

class TableStore {
 public:
  // Opens (creating when missing) the database file: WAL mode, extension
  // loading off. Dense vectors come from `embedder` (nullptr: the built-in
  // local embedding). A table whose vectors came from another model is
  // refused, unless `reembed`: then every dense vector is computed again with
  // `embedder` before the store opens.
  static tl::expected<std::unique_ptr<TableStore>, std::string> Open(
      const std::filesystem::path& db_file, const TableLimits& limits = {},
      std::shared_ptr<const Embedder> embedder = nullptr, bool reembed = false);
  ~TableStore();
  TableStore(const TableStore&) = delete;
  TableStore& operator=(const TableStore&) = delete;

  // POST /v2/data/embedding
  TableAnswer Insert(const Json& request, const CancelCheck& cancelled = {});
  // POST /v2/data/search
  TableAnswer Search(const Json& request, const CancelCheck& cancelled = {});
  // POST /v2/data/scan
  TableAnswer Scan(const Json& request, bool include_metrics, const CancelCheck& cancelled = {});
  TableAnswer Schema();           // GET  /v2/data/schema
  TableAnswer IndexedRowCount();  // GET  /v2/data/indexed-row-count
  // POST /v2/data/update
  TableAnswer Update(const Json& request, const CancelCheck& cancelled = {});
  // POST /v2/data/delete
  TableAnswer Delete(const Json& request, const CancelCheck& cancelled = {});

  // Blocks until every dense column's approximate index holds all committed
  // rows (searches never wait for it). For benchmarks and tests.
  void AwaitDenseIndexes();
  // Blocks until the terms of the full-text indexes are in memory, as they
  // are loaded after open (searches read the full-text tables until then).
  // For benchmarks and tests.
  void AwaitSparseIndexes();

  // Stops the statements running now and refuses new ones (503); for a
  // gateway that is shutting down. Safe from any thread, including a signal
  // handler's thread.
  void Stop();

  // Defined in the store's private header; opaque to everyone else.
  struct Connection;
  struct Catalog;

 private:
  class ReaderLease;
  class WriteSession;

  // The model and vector length a table records; an empty model: none yet.
  struct EmbeddingRecord {
    std::string model;
    int dims = 0;  // 0: not known until the first vector
  };

  TableStore(std::filesystem::path db_file, const TableLimits& limits,
             std::shared_ptr<const Embedder> embedder);

  std::shared_ptr<const Catalog> CurrentCatalog();
  // Reads the column catalog through the writer (within its transaction, if
  // any); call with write_mutex_ held. Readers see it once it is published.
  tl::expected<std::shared_ptr<const Catalog>, std::string> LoadCatalog();
  void PublishCatalog(std::shared_ptr<const Catalog> catalog);
  // The in-memory vectors of a dense column, made empty on first use.
  std::shared_ptr<DenseVectorIndex> DenseIndex(const std::string& column);
  // The in-memory terms of a full-text table, made empty on first use.
  std::shared_ptr<SparsePostingIndex> SparseIndex(const std::string& fts_table);
  // Starts filling the in-memory terms of every full-text table from the
  // table, on a thread of its own, from a snapshot taken now; at open.
  tl::expected<void, std::string> LoadSparseIndexes();
  // Loads one table's terms; false when the store is closing.
  bool LoadSparseTerms(Database& db, const std::string& column, const std::string& table);
  // Re-indexes every target when the stored terms come from another version
  // of the text analysis, checks that the table's vectors came from the
  // embedder, then fills the in-memory vectors; at open.
  // With `reembed`, every dense vector is computed again with the embedder.
  tl::expected<void, std::string> PrepareIndexes(bool reembed);
  // The catalog as the reader's open transaction sees it (call after BEGIN):
  // a catalog taken before the snapshot could miss columns the snapshot has.
  tl::expected<std::shared_ptr<const Catalog>, table_internal::Failure> SnapshotCatalog(
      Database& db);
  // A refusal when the store is stopping.
  tl::expected<void, table_internal::Failure> Admit() const;
  // Within a write transaction that stores dense vectors of `dims` (0: none
  // yet): checks them against the table's record and writes the record when
  // it is new or learns its length. Gives the record to publish once committed.
  tl::expected<std::optional<EmbeddingRecord>, table_internal::Failure> SettleEmbedding(
      Database& db, int dims);
  // After the commit of a SettleEmbedding record; call under commit_mutex_.
  void PublishEmbedding(const EmbeddingRecord& record);
  // How many rows of full-text index `fts_table` hold `term`, as of the
  // commit `generation` (commits_ as a reader's snapshot saw it), when a
  // search at that commit has looked it up before.
  std::optional<std::int64_t> KnownDocCount(std::uint64_t generation, const std::string& fts_table,
                                            std::string_view term);
  void RememberDocCount(std::uint64_t generation, const std::string& fts_table,
                        std::string_view term, std::int64_t count);

  const std::filesystem::path db_file_;
  const TableLimits limits_;
  const std::shared_ptr<const Embedder> embedder_;
  EmbeddingRecord embedding_;  // guarded by write_mutex_
  std::atomic<bool> stopped_{false};
  std::mutex write_mutex_;
  std::unique_ptr<Connection> writer_;  // guarded by write_mutex_
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Connection>> idle_readers_;  // guarded by pool_mutex_
  std::mutex catalog_mutex_;
  std::shared_ptr<const Catalog> catalog_;  // guarded by catalog_mutex_
  // Writers hold it alone while they commit and publish dense vectors;
  // readers share it while they fix their snapshot and take the vectors.
  std::shared_mutex commit_mutex_;
  std::uint64_t commits_ = 0;  // write commits so far; guarded by commit_mutex_
  // Counting a term's rows reads its whole list of rows: a common word of
  // 40,000 rows costs most of a search. Searches of one commit share the
  // counts; a newer commit starts afresh.
  std::mutex doc_counts_mutex_;
  std::uint64_t doc_counts_generation_ = 0;  // guarded by doc_counts_mutex_
  // Key: full-text table, NUL, term; guarded by doc_counts_mutex_.
  std::unordered_map<std::string, std::int64_t> doc_counts_;
  std::mutex dense_mutex_;
  // By lower-case column name; guarded by dense_mutex_.
  std::map<std::string, std::shared_ptr<DenseVectorIndex>> dense_indexes_;
  int dense_dims_ = 0;  // the table's vector length, 0 until known; guarded by dense_mutex_
  // By full-text table name; guarded by dense_mutex_. Published with the
  // commit that changed them, like the dense vectors.
  std::map<std::string, std::shared_ptr<SparsePostingIndex>> sparse_indexes_;
  // The loader of the in-memory terms after open; it stops when the store is
  // destroyed.
  std::mutex loader_mutex_;
  std::condition_variable loader_idle_;
  bool sparse_loading_ = false;  // guarded by loader_mutex_
  std::atomic<bool> loader_stopping_{false};
  std::thread sparse_loader_;
};

}  // namespace tarnwick::local_gateway
