// Writing one snapshot table from a source's rows, with the inserts on a
// thread of their own so that reading the source and storing its rows
// overlap.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "snapshot/fingerprint.h"
#include "snapshot/values.h"

struct sqlite3;

namespace quillfeed::snapshot {

class Statement;

// Runs `sql` on the snapshot database; SnapshotError when it fails.
void exec(sqlite3* db, const std::string& sql);

// The batches a table writer fills, kept from one table to the next so that
// their memory is taken from the system once per build, not once per table.
// One writer at a time uses them.
class RowBatches {
 public:
  RowBatches();

 private:
  friend class TableWriter;
  // One value of a batch; the bytes of a text are in the batch's text.
  struct Cell {
    std::uint64_t bits;  // the integer, the double's bits, or the text's offset
    std::size_t size;    // a text's length
    std::size_t kind;    // the index of the ValueView alternative
  };
  struct Batch {
    std::vector<Cell> cells;  // row after row, one cell per column
    std::string text;
    std::size_t rows = 0;
    std::size_t bytes() const { return cells.size() * sizeof(Cell) + text.size(); }
    void clear() {
      cells.clear();
      text.clear();
      rows = 0;
    }
  };

  std::vector<Batch> batches_;
};

// Writes one table inside a savepoint, so that a source failing part way
// leaves nothing behind. The table is created with the first row: a read
// without rows creates none. Errors of the snapshot database, and a row whose
// width is not the table's, are kept for commit() instead of being thrown
// through the source that is reading; the rows after them are dropped.
//
// row() copies each row into a batch; full batches go to a thread that binds
// and inserts them, started with the first full batch, so a small table never
// starts one. At most BATCHES batches exist at a time, which bounds the
// memory. The database is used only by that thread while it runs: restart(),
// commit() and the destructor end it first.
class TableWriter : public RowSink {
 public:
  static constexpr std::size_t BATCH_BYTES = std::size_t{1} << 20;
  static constexpr std::size_t BATCHES = 3;

  // A batch is handed over once it holds about `batch_bytes` of values.
  // The batches are `batches` when given, else the writer's own.
  TableWriter(sqlite3* db, std::string name, std::size_t batch_bytes = BATCH_BYTES,
              RowBatches* batches = nullptr);
  ~TableWriter() override;
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  void columns(const std::vector<std::string>& names) override;
  void row(std::span<const ValueView> values) override;
  void restart() override;

  // Waits for every row to be stored and keeps them; returns the number of
  // rows. Throws the first error of the table.
  std::int64_t commit();

  // The fingerprints of what was written: of the whole table, and of its
  // column names alone. Once, after commit().
  std::pair<std::string, std::string> fingerprints();

 private:
  using Batch = RowBatches::Batch;
  using Cell = RowBatches::Cell;

  void create();
  void insert(const Batch& batch);  // on whichever thread uses the database
  void hand_over();                 // the batch being filled, to the inserting thread
  void run();                       // the inserting thread
  void stop();                      // ends the inserting thread, dropping what it had not stored
  void store(Batch* batch);  // inserts it (unless the inserts failed) and gives it back empty
  void fail_inserts(std::exception_ptr error);

  sqlite3* db_;
  std::string name_;
  std::size_t batch_bytes_;
  std::vector<std::string> columns_;
  std::unique_ptr<Statement> insert_;
  std::optional<fingerprint::Table> fingerprint_;
  std::int64_t rows_ = 0;  // stored, by whichever thread uses the database
  bool released_ = false;

  // The reading side's: the batch being filled and the first bad row.
  Batch* filling_ = nullptr;
  std::exception_ptr row_error_;

  std::mutex mutex_;
  std::condition_variable work_;   // a batch to insert, or the end
  std::condition_variable space_;  // an empty batch, or a failure
  RowBatches own_;
  std::vector<Batch>& pool_;
  std::vector<Batch*> empty_;
  std::deque<Batch*> full_;
  bool closing_ = false;              // no more batches: store what is queued, then end
  bool stopping_ = false;             // end now
  std::atomic<bool> failed_ = false;  // the inserts failed: drop every row from here on
  std::exception_ptr insert_error_;
  std::thread inserter_;
};

// Takes the fingerprints of a read without storing it: what a TableWriter
// given the same read would give from fingerprints(), and its row count. A
// row whose width is not the table's spoils the read, as it fails the
// writer's commit.
class TableFingerprint : public RowSink {
 public:
  void columns(const std::vector<std::string>& names) override;
  void row(std::span<const ValueView> values) override;
  void restart() override;

  std::int64_t rows() const { return rows_; }
  // Every row had the table's width.
  bool whole() const { return whole_; }
  // Of the whole table and of its column names alone; once.
  std::pair<std::string, std::string> fingerprints();

 private:
  std::vector<std::string> columns_;
  std::optional<fingerprint::Table> fingerprint_;
  std::int64_t rows_ = 0;
  bool whole_ = true;
};

}  // namespace quillfeed::snapshot
