/*
 * Opens the table's SQLite file, brings its columns and indexes up to date, and keeps the
 * in-memory state that searches share: the column catalog, dense and sparse indexes, and word
 * counts. Opening runs in a fixed order: WAL mode, base tables, catalog, preset columns, index
 * rebuilds, dense vectors, then a background thread that loads the sparse terms. The database is
 * the source of truth; what is in memory is read from it again at each opening. Each shared
 * structure has its own mutex, and catalogs and indexes are handed out as shared pointers, so a
 * reader can go on with the one it holds after a newer one is published.
 */
#include "table_store.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "table_internals.h"

namespace tarnwick::local_gateway {

using namespace table_internal;

// A null embedder selects the built-in local one, so embedder_ can be used everywhere below
// without a null check.
TableStore::TableStore(std::filesystem::path db_file, const TableLimits& limits,
                       std::shared_ptr<const Embedder> embedder)
    : db_file_(std::move(db_file)),
      limits_(limits),
      embedder_(embedder != nullptr ? std::move(embedder) : MakeLocalEmbedder()) {}

// Only raises a flag, without waiting: Admit then answers 503, and the sparse loader gives up
// before its next round of texts.
void TableStore::Stop() { stopped_.store(true); }

// The loader thread uses this object's members, so it has to end before they are destroyed. It
// looks at the flag between rounds, so the join can take as long as the round in progress.
TableStore::~TableStore() {
  loader_stopping_.store(true);
  if (sparse_loader_.joinable()) sparse_loader_.join();
}

tl::expected<std::unique_ptr<TableStore>, std::string> TableStore::Open(
    const std::filesystem::path& db_file, const TableLimits& limits,
    std::shared_ptr<const Embedder> embedder, bool reembed) {
  // The error code is not looked at: if the directory could not be made, opening the database
  // below fails and reports it.
  std::error_code ec;
  if (db_file.has_parent_path()) std::filesystem::create_directories(db_file.parent_path(), ec);
  std::unique_ptr<TableStore> store(new TableStore(db_file, limits, std::move(embedder)));
  auto writer = Connection::Open(db_file, limits);
  if (!writer)
    return tl::unexpected("cannot open " + db_file.string() + ": " + writer.error().message);
  store->writer_ = std::move(*writer);
  Database& db = store->writer_->db;
  auto wal = db.Prepare("PRAGMA journal_mode=WAL");
  if (!wal) return tl::unexpected("cannot set WAL mode: " + wal.error().message);
  auto stepped = wal->Step();
  if (!stepped || !*stepped || AsciiLower(wal->ColumnText(0)) != "wal") {
    return tl::unexpected(std::string("the database cannot use WAL mode"));
  }
  wal = Statement();
  // FULL makes every commit durable before the answer goes out.
  auto created = db.Execute(
      "PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS chunks(_row INTEGER PRIMARY KEY);"
      "CREATE TABLE IF NOT EXISTS _columns(position INTEGER PRIMARY KEY,"
      " name TEXT NOT NULL UNIQUE COLLATE NOCASE, kind TEXT NOT NULL, source TEXT,"
      " fts_table TEXT)");
  if (!created) return tl::unexpected("cannot create the tables: " + created.error().message);
  // Held until Open returns, through the index preparation too. Declared after the store, the lock
  // is released before the store is destroyed on the early error returns.
  std::lock_guard lock(store->write_mutex_);
  auto catalog = store->LoadCatalog();
  if (!catalog) return tl::unexpected(catalog.error());
  bool missing_preset = false;
  for (std::string_view name : kPresetColumns) {
    missing_preset = missing_preset || (*catalog)->Find(name) == nullptr;
  }
  // One transaction adds all the absent preset columns, so a failure does not leave a table with
  // half of them committed. A file that has them all skips this write.
  if (missing_preset) {
    Transaction transaction(db, true);
    if (transaction.error()) return tl::unexpected(transaction.error()->message);
    for (std::string_view name : kPresetColumns) {
      if ((*catalog)->Find(name) != nullptr) continue;
      auto added = AddColumn(db, std::string(name), Kind::kPending, "", false);
      if (!added)
        return tl::unexpected("cannot add the column " + std::string(name) + ": " +
                              added.error().message);
    }
    if (auto committed = transaction.Commit(); !committed) {
      return tl::unexpected("cannot add the preset columns: " + committed.error().message);
    }
    // The catalog read earlier lacks the columns just added, so it is read again before being
    // published.
    catalog = store->LoadCatalog();
    if (!catalog) return tl::unexpected(catalog.error());
  }
  // Must come before PrepareIndexes, which takes its columns from the published catalog.
  store->PublishCatalog(std::move(*catalog));
  if (auto prepared = store->PrepareIndexes(reembed); !prepared) {
    return tl::unexpected(prepared.error());
  }
  return store;
}

namespace {

// A word of one full-text index in the table of shared word counts.
std::string DocCountKey(const std::string& fts_table, std::string_view term) {
  std::string key = fts_table;
  // The zero byte keeps the two parts apart: without it, table "t1" with word "2x" and table "t12"
  // with word "x" would share the key "t12x".
  key.push_back('\0');
  key.append(term);
  return key;
}

}  // namespace

// Gives a count only if it was taken at exactly the caller's generation. An empty result means not
// known, which differs from a known count of 0.
std::optional<std::int64_t> TableStore::KnownDocCount(std::uint64_t generation,
                                                      const std::string& fts_table,
                                                      std::string_view term) {
  const std::string key = DocCountKey(fts_table, term);
  std::lock_guard lock(doc_counts_mutex_);
  if (generation != doc_counts_generation_) return std::nullopt;
  const auto found = doc_counts_.find(key);
  if (found == doc_counts_.end()) return std::nullopt;
  return found->second;
}

void TableStore::RememberDocCount(std::uint64_t generation, const std::string& fts_table,
                                  std::string_view term, std::int64_t count) {
  // Bounded: a stream of queries of ever new words must not grow it for ever.
  constexpr std::size_t kMostTerms = 100000;
  std::string key = DocCountKey(fts_table, term);
  std::lock_guard lock(doc_counts_mutex_);
  // A search of an older commit (a slow one, still running) must not put
  // its counts beside a newer commit's.
  if (generation < doc_counts_generation_) return;
  // A newer generation makes every stored count stale, and a full table is emptied rather than
  // trimmed. With 100000 counts stored, the next one offered clears them all and becomes the only
  // entry; the dropped words are merely unknown again.
  if (generation > doc_counts_generation_ || doc_counts_.size() >= kMostTerms) {
    doc_counts_.clear();
    doc_counts_generation_ = generation;
  }
  // If two searches of one generation counted the same word, emplace keeps the first count and
  // drops the second.
  doc_counts_.emplace(std::move(key), count);
}

// Finds or creates the index of a column. The key is lower-cased because column names are unique
// without regard to case, so "Vec" and "vec" must reach one index. A new index takes the current
// dense_dims_, which therefore has to be set before the first call.
std::shared_ptr<DenseVectorIndex> TableStore::DenseIndex(const std::string& column) {
  std::lock_guard lock(dense_mutex_);
  auto& index = dense_indexes_[AsciiLower(column)];
  if (index == nullptr) {
    DenseIndexOptions options;
    // A configured limit wins. Without one, an embedder that follows the text analysis gets the
    // largest possible threshold, which no row count reaches in practice, and other embedders get
    // kApproximateFromRows.
    options.approximate_from = limits_.approximate_from_rows.value_or(
        embedder_->FollowsTextAnalysis() ? std::numeric_limits<std::size_t>::max()
                                         : kApproximateFromRows);
    // The built-in embedding's queries touch a few dozen values of each
    // vector; a model's touch them all.
    options.by_value = embedder_->FollowsTextAnalysis();
    index = std::make_shared<DenseVectorIndex>(dense_dims_, options);
  }
  return index;
}

// Keyed by the full-text table's name as the catalog spells it, not by the column's name. The map
// shares dense_mutex_ with the dense indexes.
std::shared_ptr<SparsePostingIndex> TableStore::SparseIndex(const std::string& fts_table) {
  std::lock_guard lock(dense_mutex_);
  auto& index = sparse_indexes_[fts_table];
  if (index == nullptr) index = std::make_shared<SparsePostingIndex>();
  return index;
}

// Starts the background load of every sparse column's terms and returns without waiting for it. An
// error comes back only for the steps before the thread starts; later ones are handled in
// LoadSparseTerms. The loader has its own connection so that its long read does not occupy the
// writer's. SQLite's plain BEGIN takes no snapshot until the first read, hence the count that
// follows it.
tl::expected<void, std::string> TableStore::LoadSparseIndexes() {
  std::vector<std::pair<std::string, std::string>> tables;  // (column, full-text table)
  for (const auto& column : CurrentCatalog()->columns) {
    if (column.kind == Kind::kSparse) tables.emplace_back(column.name, column.fts_table);
  }
  if (tables.empty()) return {};
  auto opened = Connection::Open(db_file_, limits_);
  if (!opened)
    return tl::unexpected("cannot open a connection to load the terms: " + opened.error().message);
  std::shared_ptr<Connection> connection = std::move(*opened);
  // The loader's snapshot is taken now, before any write can commit: the
  // writes after it are those the indexes keep aside until the load is done.
  if (auto begun = connection->db.Execute("BEGIN; SELECT count(*) FROM _columns"); !begun) {
    return tl::unexpected("cannot start loading the terms: " + begun.error().message);
  }
  // Every index is told of the load before the thread starts, including those whose turn comes
  // last, because writes may arrive while the first table is still being read.
  for (const auto& [column, table] : tables) SparseIndex(table)->BeginLoad();
  {
    // Set before the thread exists. Set afterwards, it could overwrite the false of a thread that
    // had already finished, and AwaitSparseIndexes would wait for ever.
    std::lock_guard lock(loader_mutex_);
    sparse_loading_ = true;
  }
  // The connection and the list are captured by value, since this function returns while the
  // thread runs; the destructor's join keeps the store itself alive for it.
  sparse_loader_ = std::thread([this, connection, tables] {
    for (const auto& [column, table] : tables) {
      if (!LoadSparseTerms(connection->db, column, table)) break;
    }
    // Ends the read transaction, as an open snapshot keeps SQLite from recycling its write-ahead
    // log. There is nothing to do if it fails, so the result is dropped.
    connection->db.Execute("ROLLBACK").has_value();
    // Reached after an early stop as well, so those waiting for the loader are woken in that case
    // too.
    std::lock_guard lock(loader_mutex_);
    sparse_loading_ = false;
    loader_idle_.notify_all();
  });
  return {};
}

// Fills a private index from the table's texts, then hands it over in one step under
// commit_mutex_. False means the store is stopping and the remaining tables should be left; a
// failed load gives true, so that the next table still gets its turn.
bool TableStore::LoadSparseTerms(Database& db, const std::string& column,
                                 const std::string& table) {
  const auto start = std::chrono::steady_clock::now();
  // std::clock adds up the processor time of the whole process, so with several helper threads the
  // CPU figure can exceed the elapsed seconds.
  const std::clock_t cpu_start = std::clock();
  const std::shared_ptr<SparsePostingIndex> index = SparseIndex(table);
  const auto fail = [&](const std::string& error) {
    std::fprintf(stderr, "table: cannot load the terms of %s (%s); searched in the table instead\n",
                 column.c_str(), error.c_str());
    // Taken exclusively, as for FinishLoad, so that the change from loading to abandoned does not
    // fall in the middle of a commit.
    std::unique_lock commit(commit_mutex_);
    index->AbandonLoad();
    return true;
  };
  // The table's own copy of each text, analysed as its tokenizer did.
  auto select = db.Prepare("SELECT rowid, body FROM " + QuoteIdentifier(table) + " ORDER BY rowid");
  if (!select) return fail(select.error().message);
  // Local to this call until FinishLoad, so it can be filled without holding a lock.
  SparsePostingIndex loaded;
  // Analysing the texts and counting their terms is most of the work: texts
  // are read in rounds, and each core analyses a part of each round into a
  // batch of its own (the order of rows in the index is free).
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  constexpr std::size_t kRound = 16384;
  std::vector<std::int64_t> keys;
  std::vector<std::string> texts;
  std::vector<SparsePostingIndex::Batch> batches(threads);
  std::size_t rows = 0;
  for (bool more = true; more;) {
    // Looked at once a round, which bounds the wait of the destructor to the work on at most 16384
    // texts.
    if (loader_stopping_.load() || stopped_.load()) return false;
    keys.clear();
    texts.clear();
    while (texts.size() < kRound) {
      auto row = select->Step();
      if (!row) return fail(row.error().message);
      if (!*row) {
        more = false;
        break;
      }
      keys.push_back(select->ColumnInt64(0));
      texts.push_back(select->ColumnText(1));
    }
    // For fewer than 1024 texts, such as a small table or a short last round, starting threads
    // would cost more than it saves. An empty round also runs as one part, which does nothing.
    const std::size_t parts = texts.size() >= 1024 ? threads : 1;
    const auto analyse = [&](std::size_t part) {
      // The end of one part is computed just as the start of the next, so no text is missed or
      // taken twice. With 1030 texts in 8 parts, part 0 takes 0 to 127, part 1 takes 128 to 256,
      // and part 7 takes 901 to 1029.
      const std::size_t end = texts.size() * (part + 1) / parts;
      for (std::size_t i = texts.size() * part / parts; i < end; ++i) {
        // Needs no lock: each part writes only its own batch, and the keys and texts are not
        // changed until all parts have ended.
        batches[part].Put(keys[i], AnalyzeToTerms(texts[i]));
      }
    };
    std::vector<std::thread> helpers;
    for (std::size_t part = 1; part < parts; ++part) helpers.emplace_back(analyse, part);
    // The loader's own thread does part 0, so one helper fewer is started than there are parts.
    analyse(0);
    for (std::thread& helper : helpers) helper.join();
    rows += texts.size();
    // Applied in parts of about a million rows: one part of every row would
    // hold the whole table's terms twice while it loads.
    for (SparsePostingIndex::Batch& batch : batches) {
      // With 8 threads the bound is 131072 rows a batch. A full round gives each batch 2048, so it
      // is applied after 64 rounds.
      if (batch.size() < (std::size_t{1} << 20) / threads) continue;
      loaded.Apply(batch);
      batch = {};
    }
  }
  // What stayed below the bound is applied here; for a small table that is everything.
  for (const SparsePostingIndex::Batch& batch : batches) loaded.Apply(batch);
  // Measured before FinishLoad receives the index by pointer and may take its contents.
  const std::size_t bytes = loaded.MemoryBytes();
  {
    // Searches from here on read the terms in memory, with every write
    // committed since the load began.
    std::unique_lock commit(commit_mutex_);
    index->FinishLoad(&loaded);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (rows >= 100000) {
    std::fprintf(stderr,
                 "table: loaded the terms of %s (%zu rows) in %.2f s (CPU %.2f s), %.0f MB\n",
                 column.c_str(), rows, seconds,
                 static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC,
                 static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  return true;
}

// Returns when no load is running, which includes one that was abandoned or stopped. It is no
// proof that the terms are in memory.
void TableStore::AwaitSparseIndexes() {
  std::unique_lock lock(loader_mutex_);
  loader_idle_.wait(lock, [&] { return !sparse_loading_; });
}

// The pointers are copied first so that the wait happens without dense_mutex_; otherwise every
// call that needs an index would block until the graphs are done.
void TableStore::AwaitDenseIndexes() {
  std::vector<std::shared_ptr<DenseVectorIndex>> indexes;
  {
    std::lock_guard lock(dense_mutex_);
    for (const auto& [name, index] : dense_indexes_) indexes.push_back(index);
  }
  for (const auto& index : indexes) index->AwaitGraph();
}

// Checks a write's vector length against the recorded model and stores what is new in the
// settings. A dims of 0 means no length is known. The result holds a record only if one was
// written; embedding_ itself is left alone and is set by PublishEmbedding. With a recorded length
// of 0, a first vector of 768 records 768; another 768 then gives an empty result, and 384 is
// refused.
Outcome<std::optional<TableStore::EmbeddingRecord>> TableStore::SettleEmbedding(Database& db,
                                                                                int dims) {
  EmbeddingRecord record = embedding_;
  if (record.model.empty()) {
    record = {embedder_->ModelName(), dims != 0 ? dims : embedder_->Dimensions()};
  } else if (record.model != embedder_->ModelName()) {
    // Open refuses this; a second store on the same file could still get here.
    return BadRequest("the table's dense vectors came from the model '" + record.model +
                      "', not from " + embedder_->Describe() + "; " + ReembedAdvice());
  } else if (record.dims == 0 && dims != 0) {
    // This case has to precede the mismatch test, or the first known length would be refused for
    // differing from 0.
    record.dims = dims;
  } else if (dims != 0 && dims != record.dims) {
    return tl::unexpected(
        DimensionMismatch(*embedder_, static_cast<std::size_t>(dims), record.dims));
  } else {
    return std::optional<EmbeddingRecord>();
  }
  if (auto done = WriteSetting(db, "embedding_model", record.model); !done) {
    return FromSql(done.error(), "cannot record the embedding model");
  }
  if (auto done = WriteSetting(db, "embedding_dimensions", std::to_string(record.dims)); !done) {
    return FromSql(done.error(), "cannot record the embedding model");
  }
  return std::optional<EmbeddingRecord>(record);
}

// Brings the memory in line with a record from SettleEmbedding. dense_dims_ changes under
// dense_mutex_ because Schema and DenseIndex read it there.
void TableStore::PublishEmbedding(const EmbeddingRecord& record) {
  embedding_ = record;
  std::lock_guard lock(dense_mutex_);
  if (record.dims == dense_dims_) return;
  // The length was not known before the first vector, so no index holds any.
  dense_dims_ = record.dims;
  // Indexes are made with a fixed length, so the old ones are dropped and DenseIndex creates them
  // anew with the new one.
  dense_indexes_.clear();
}

namespace {

// Rows handed to the embedder at once when a whole column is computed again.
constexpr std::size_t kReembedRows = 512;
// A hundred full batches of 512 rows.
constexpr std::size_t kReembedProgressRows = 51200;

// Computes every dense vector of the table again with `embedder`, inside the
// caller's transaction. Gives the vector length (0 when no row has a vector).
tl::expected<int, std::string> ReembedDenseColumns(Database& db, const TableStore::Catalog& catalog,
                                                   const Embedder& embedder,
                                                   std::int64_t* columns) {
  int dims = 0;
  for (const auto& column : catalog.columns) {
    // A column whose source is not in the catalog has no text to compute from; it is passed over
    // and not counted.
    if (column.kind != Kind::kDense || catalog.Find(column.source) == nullptr) continue;
    const std::string fail = "cannot compute the vectors of " + column.name + " again: ";
    const std::string target = QuoteIdentifier(column.name);
    // Only rows that already have a vector are read, so rows without one stay without. The update
    // runs while this cursor is open, but it touches only rows already read and changes neither
    // their key nor their source text.
    auto select = db.Prepare("SELECT _row, " + QuoteIdentifier(column.source) +
                             " FROM chunks WHERE " + target + " IS NOT NULL ORDER BY _row");
    auto update = db.Prepare("UPDATE chunks SET " + target + " = ?1 WHERE _row = ?2");
    if (!select) return tl::unexpected(fail + select.error().message);
    if (!update) return tl::unexpected(fail + update.error().message);
    std::vector<std::int64_t> rows;
    std::vector<std::string> texts;
    std::size_t done = 0;
    bool more = true;
    while (more) {
      auto row = select->Step();
      if (!row) return tl::unexpected(fail + row.error().message);
      more = *row;
      if (more) {
        rows.push_back(select->ColumnInt64(0));
        texts.push_back(select->ColumnText(1));
        // Gathers rows until a batch is full; at the end of the rows control falls through with
        // the remainder. 1100 rows go out as 512, 512 and 76, while 1024 rows end with an empty
        // batch, which the next line catches.
        if (texts.size() < kReembedRows) continue;
      }
      if (texts.empty()) break;
      auto vectors = embedder.Embed(texts);
      if (!vectors) return tl::unexpected(fail + vectors.error().message);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<float>& vector = (*vectors)[i];
        if (dims == 0) dims = static_cast<int>(vector.size());
        // dims is shared by all columns, since the settings hold a single length for the whole
        // table.
        if (static_cast<int>(vector.size()) != dims) {
          return tl::unexpected(fail + "vectors of " + std::to_string(dims) + " and " +
                                std::to_string(vector.size()) + " dimensions");
        }
        const std::string bytes = VectorBytes(vector);
        // SQLite accepts new bindings only on a statement that has been reset since its last step.
        update->Reset();
        update->BindBlob(1, bytes.data(), bytes.size());
        update->BindInt64(2, rows[i]);
        if (auto done = update->Run(); !done) return tl::unexpected(fail + done.error().message);
      }
      // The test below is true only for the batch that reaches a multiple of 51200: at 51200 the
      // remainder 0 is below 512, at 51712 the remainder 512 is not.
      done += rows.size();
      // A model may take hours over a large table: show that it moves.
      if (done % kReembedProgressRows < rows.size()) {
        std::fprintf(stderr, "table: %lld vectors of %s computed again\n",
                     static_cast<long long>(done), column.name.c_str());
      }
      rows.clear();
      texts.clear();
    }
    ++*columns;
  }
  return dims;
}

}  // namespace

// Compares the analysis version and embedding model in the file with those of this program,
// rebuilds what differs, then fills the indexes in memory. Dense vectors are loaded before it
// returns; sparse terms go on loading in the background. Open calls it with the write mutex held
// and the catalog published.
tl::expected<void, std::string> TableStore::PrepareIndexes(bool reembed) {
  Database& db = writer_->db;
  const std::shared_ptr<const Catalog> catalog = CurrentCatalog();
  auto fail = [](const std::string& what, const SqlError& error) {
    return tl::unexpected(what + ": " + error.message);
  };
  // The value column is declared INTEGER, yet it can hold a model's name too: SQLite keeps text
  // that does not look like a number as text.
  if (auto made = db.Execute(
          "CREATE TABLE IF NOT EXISTS _settings(name TEXT PRIMARY KEY, value INTEGER NOT NULL)");
      !made) {
    return fail("cannot create the settings table", made.error());
  }
  auto version = ReadSetting(db, "analysis_version");
  if (!version) return fail("cannot read the analysis version", version.error());
  // Tables indexed before the version was recorded used the first analysis.
  const std::int64_t stored =
      *version ? std::strtoll((*version)->c_str(), nullptr, 10) : (catalog->HasTargets() ? 1 : 0);
  auto model = ReadSetting(db, "embedding_model");
  auto dims = ReadSetting(db, "embedding_dimensions");
  if (!model) return fail("cannot read the embedding model", model.error());
  if (!dims) return fail("cannot read the embedding model", dims.error());
  const bool any_dense = std::any_of(catalog->columns.begin(), catalog->columns.end(),
                                     [](const auto& c) { return c.kind == Kind::kDense; });
  EmbeddingRecord record;
  if (*model) {
    record = {**model, *dims ? static_cast<int>(std::strtol((*dims)->c_str(), nullptr, 10)) : 0};
  } else if (any_dense) {
    // Dense vectors from before models were recorded are the local embedding's.
    record = {kLocalEmbeddingModel, kEmbeddingDims};
  }
  // An empty model means that no embedding has been settled yet, so any embedder may be used.
  const bool other_model = !record.model.empty() && record.model != embedder_->ModelName();
  // Refused before the rebuild transaction starts, so the vectors and full-text indexes are still
  // as they were for a start with the former model.
  if (other_model && !reembed) {
    const std::string old_model = record.model == kLocalEmbeddingModel
                                      ? std::string("the built-in local embedding")
                                      : "the model '" + record.model + "'";
    const std::string how = record.model == kLocalEmbeddingModel
                                ? std::string("without --embedding-url and --embedding-model")
                                : "with --embedding-model '" + record.model +
                                      "' and the --embedding-url of a server that serves it";
    return tl::unexpected(
        "the table in " + db_file_.string() + " holds dense vectors of " + old_model + " (" +
        std::to_string(record.dims) + " dimensions), but the gateway was started with " +
        embedder_->Describe() + ". To use the table as it is, start the gateway " + how +
        "; to compute every dense vector again with " + embedder_->Describe() +
        ", start it once with --reembed (rows and full-text indexes are kept).");
  }
  const bool recompute_dense = reembed && any_dense;  // a table without one has nothing to do
  // Also true for a new table, whose stored version counts as 0. Nothing is rebuilt then; the
  // block below just records the version, and no message is printed because both counters stay 0.
  const bool analysis_changed = stored != kAnalysisVersion;
  const bool record_missing = !*model && any_dense;

  if (analysis_changed || recompute_dense || record_missing) {
    // Indexes, vectors and settings change in one transaction. If it is cut short, the old version
    // number remains beside the old indexes, and the next opening starts the rebuild again.
    Transaction transaction(db, true);
    if (transaction.error()) return fail("cannot rebuild the indexes", *transaction.error());
    std::int64_t sparse = 0, dense = 0;
    for (const auto& column : catalog->columns) {
      if (column.kind != Kind::kSparse || !analysis_changed) continue;
      // The index's own copy of each text is re-read, so that it keeps
      // exactly the rows it held.
      const std::string fresh = column.fts_table + "_rebuilt";
      // The new index is filled under a temporary name and then takes over the old name, so the
      // fts_table entry in _columns stays right without being changed.
      const std::string sql =
          CreateFtsTable(fresh) + "; INSERT INTO " + QuoteIdentifier(fresh) +
          "(rowid, body) SELECT rowid, body FROM " + QuoteIdentifier(column.fts_table) +
          "; DROP TABLE " + QuoteIdentifier(column.fts_table) + "; ALTER TABLE " +
          QuoteIdentifier(fresh) + " RENAME TO " + QuoteIdentifier(column.fts_table);
      if (auto done = db.Execute(sql); !done)
        return fail("cannot rebuild " + column.name, done.error());
      ++sparse;
    }
    // A model's vectors do not follow this program's text analysis; the local
    // embedding's do.
    if (any_dense && (reembed || (analysis_changed && embedder_->FollowsTextAnalysis()))) {
      // Reached on an explicit reembed, or on a changed analysis with an embedder that follows it.
      // With another model, a changed analysis rebuilds only the full-text indexes and the vectors
      // are kept.
      auto computed = ReembedDenseColumns(db, *catalog, *embedder_, &dense);
      if (!computed) return tl::unexpected(computed.error());
      record = {embedder_->ModelName(), *computed != 0 ? *computed : embedder_->Dimensions()};
    }
    if (auto done = WriteSetting(db, "analysis_version", std::to_string(kAnalysisVersion)); !done) {
      return fail("cannot record the analysis version", done.error());
    }
    if (!record.model.empty()) {
      auto done = WriteSetting(db, "embedding_model", record.model);
      if (done) done = WriteSetting(db, "embedding_dimensions", std::to_string(record.dims));
      if (!done) return fail("cannot record the embedding model", done.error());
    }
    if (auto committed = transaction.Commit(); !committed) {
      // SQLite can leave a transaction open when its COMMIT fails, for instance when the database
      // is busy. The result is ignored, as there may be nothing left to roll back.
      db.Execute("ROLLBACK").has_value();
      return fail("cannot commit the rebuilt indexes", committed.error());
    }
    if (analysis_changed && sparse + dense > 0) {
      std::fprintf(stderr,
                   "table: the text analysis changed (version %lld to %d): rebuilt %lld "
                   "full-text and %lld dense indexes of %s\n",
                   static_cast<long long>(stored), kAnalysisVersion, static_cast<long long>(sparse),
                   static_cast<long long>(dense), db_file_.string().c_str());
    } else if (recompute_dense) {
      std::fprintf(
          stderr, "table: computed the vectors of %lld dense columns of %s again with %s\n",
          static_cast<long long>(dense), db_file_.string().c_str(), embedder_->Describe().c_str());
    }
  }
  // Set only after the commit, so that the memory does not claim a model the file has not
  // recorded.
  embedding_ = record;
  {
    std::lock_guard lock(dense_mutex_);
    // Has to be set before the loop below, whose DenseIndex calls create the indexes with this
    // length.
    dense_dims_ = record.dims != 0 ? record.dims : embedder_->Dimensions();
  }

  for (const auto& column : catalog->columns) {
    if (column.kind != Kind::kDense) continue;
    auto select = db.Prepare("SELECT _row, " + QuoteIdentifier(column.name) +
                             " FROM chunks WHERE " + QuoteIdentifier(column.name) + " IS NOT NULL");
    if (!select) return fail("cannot load " + column.name, select.error());
    DenseVectorIndex::Batch batch;
    std::size_t pending = 0;
    while (true) {
      auto row = select->Step();
      if (!row) return fail("cannot load " + column.name, row.error());
      if (!*row) break;
      auto vector = QuantizedFromBytes(select->ColumnBlob(1), record.dims);
      // A stored value that yields no vector of the recorded length is left out of the index; it
      // does not stop the opening.
      if (!vector) continue;
      batch.Put(select->ColumnInt64(0), std::move(*vector));
      // Applied in parts: one batch of every row would hold a second copy
      // of the column while it loads.
      if (++pending == 4096) {
        // 10000 vectors are applied as 4096, 4096 and, after the loop, 1808.
        DenseIndex(column.name)->Apply(batch);
        batch = {};
        pending = 0;
      }
    }
    DenseIndex(column.name)->Apply(batch);
  }
  return LoadSparseIndexes();
}

// The lock covers only the copy of the pointer. A published catalog is const, so the caller can
// read it unlocked while PublishCatalog puts another in its place.
std::shared_ptr<const TableStore::Catalog> TableStore::CurrentCatalog() {
  std::lock_guard lock(catalog_mutex_);
  return catalog_;
}

// Reads through the writer's connection and publishes nothing; Open calls it under the write
// mutex.
tl::expected<std::shared_ptr<const TableStore::Catalog>, std::string> TableStore::LoadCatalog() {
  auto catalog = ReadCatalog(writer_->db);
  if (!catalog) return tl::unexpected(catalog.error().message);
  return std::shared_ptr<const Catalog>(std::move(*catalog));
}

// Gives the catalog that matches what this connection's transaction sees, which may differ from
// the published one.
Outcome<std::shared_ptr<const TableStore::Catalog>> TableStore::SnapshotCatalog(Database& db) {
  // The published catalog is the common answer; a snapshot taken before or
  // after a commit that added columns reads its own.
  std::shared_ptr<const Catalog> published = CurrentCatalog();
  auto last = db.Prepare("SELECT coalesce(max(position), 0) FROM _columns");
  if (!last) return Internal("cannot read the columns: " + last.error().message);
  auto row = last->Step();
  if (!row) return FromSql(row.error(), "cannot read the columns");
  // The highest column position serves as the catalog's version. If the published catalog ends at
  // 7 but the snapshot sees 6, the snapshot is older and reads its own columns, so that its
  // queries do not name a column it lacks.
  if (last->ColumnInt64(0) == published->last_position) return published;
  auto own = ReadCatalog(db);
  if (!own) return tl::unexpected(own.error());
  return std::shared_ptr<const Catalog>(std::move(*own));
}

Outcome<void> TableStore::Admit() const {
  if (stopped_.load()) return tl::unexpected(Failure{503, "the gateway is shutting down"});
  return {};
}

void TableStore::PublishCatalog(std::shared_ptr<const Catalog> catalog) {
  std::lock_guard lock(catalog_mutex_);
  catalog_ = std::move(catalog);
}

TableAnswer TableStore::Schema() {
  return Guarded([&]() -> Outcome<Json> {
    std::shared_ptr<const Catalog> catalog = CurrentCatalog();
    int dims = 0;
    {
      // Copied in a block of its own, so dense_mutex_ is not held while the answer is built.
      std::lock_guard lock(dense_mutex_);
      dims = dense_dims_;
    }
    Json columns = Json::array();
    for (const auto& column : catalog->columns) {
      if (column.kind == Kind::kPending) continue;  // no value has come yet
      Json entry{{"name", column.name}, {"kind", KindName(column.kind)}};
      if (column.kind == Kind::kDense) {
        entry["source"] = column.source;
        entry["model"] = embedder_->ModelName();
        // The field is left out while the length is unknown, rather than reported as 0.
        if (dims != 0) entry["dimensions"] = dims;
      } else if (column.kind == Kind::kSparse) {
        entry["source"] = column.source;
      }
      columns.push_back(std::move(entry));
    }
    return Json{{"table", kTable}, {"columns", std::move(columns)}};
  });
}

// Counts the rows found in at least one dense or sparse index. The conditions are joined with OR
// over the rows of chunks, so a row with both a vector and full-text terms counts once.
TableAnswer TableStore::IndexedRowCount() {
  return Guarded([&]() -> Outcome<Json> {
    std::shared_ptr<const Catalog> catalog = CurrentCatalog();
    // Without a dense or sparse column the condition would stay empty and the SQL would end in a
    // bare WHERE, so the answer 0 is given here.
    if (!catalog->HasTargets()) return Json{{"indexed_row_count", 0}};
    std::string condition;
    for (const auto& column : catalog->columns) {
      std::string part;
      if (column.kind == Kind::kDense) {
        part = QuoteIdentifier(column.name) + " IS NOT NULL";
      } else if (column.kind == Kind::kSparse) {
        part = "_row IN (SELECT rowid FROM " + QuoteIdentifier(column.fts_table) + ")";
      } else {
        continue;
      }
      condition += (condition.empty() ? "" : " OR ") + part;
    }
    ReaderLease lease(*this);
    std::string open_error;
    Connection* connection = lease.Get(&open_error);
    if (connection == nullptr) return Internal("cannot open the database: " + open_error);
    auto stmt = connection->db.Prepare("SELECT count(*) FROM chunks WHERE " + condition);
    if (!stmt) return Internal("cannot count: " + stmt.error().message);
    auto row = stmt->Step();
    if (!row || !*row) return Internal("cannot count");
    return Json{{"indexed_row_count", stmt->ColumnInt64(0)}};
  });
}

}  // namespace tarnwick::local_gateway
