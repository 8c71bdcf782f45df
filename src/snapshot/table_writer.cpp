#include "snapshot/table_writer.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <system_error>
#include <variant>

#include "snapshot/reader.h"

namespace quillfeed::snapshot {
namespace {

std::string quote_free(std::string name) {
  name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
  return name;
}

// The names as the snapshot's tables have them: a quote cannot be part of one.
std::vector<std::string> stored_names(const std::vector<std::string>& names) {
  std::vector<std::string> stored;
  stored.reserve(names.size());
  for (const auto& n : names) stored.push_back(quote_free(n));
  return stored;
}

}  // namespace

void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw SnapshotError(text);
  }
}

RowBatches::RowBatches() : batches_(TableWriter::BATCHES) {}

TableWriter::TableWriter(sqlite3* db, std::string name, std::size_t batch_bytes,
                         RowBatches* batches)
    : db_(db),
      name_(std::move(name)),
      batch_bytes_(batch_bytes),
      pool_(batches ? batches->batches_ : own_.batches_) {
  exec(db_, "SAVEPOINT table_read");
  for (auto& batch : pool_) {
    batch.clear();
    empty_.push_back(&batch);
  }
}

TableWriter::~TableWriter() {
  stop();
  if (!released_) {
    insert_.reset();
    sqlite3_exec(db_, "ROLLBACK TO table_read; RELEASE table_read", nullptr, nullptr, nullptr);
  }
}

void TableWriter::columns(const std::vector<std::string>& names) {
  columns_ = stored_names(names);
  fingerprint_.emplace();
  fingerprint_->columns(columns_);
}

void TableWriter::row(std::span<const ValueView> values) {
  if (row_error_ || failed_.load(std::memory_order_relaxed)) return;
  // A row of another width would shift every value after it into the wrong
  // column.
  if (values.size() != columns_.size()) {
    row_error_ = std::make_exception_ptr(
        SnapshotError("a row of " + std::to_string(values.size()) + " values for " +
                      std::to_string(columns_.size()) + " columns in " + name_));
    return;
  }
  fingerprint_->row(values);
  if (!filling_) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return !empty_.empty() || failed_; });
    if (failed_) return;
    filling_ = empty_.back();
    empty_.pop_back();
  }
  // The values' texts are gone after this call: the batch keeps copies.
  Batch& batch = *filling_;
  for (const auto& value : values) {
    Cell cell{0, 0, value.index()};
    switch (cell.kind) {
      case INTEGER_KIND:
        cell.bits = static_cast<std::uint64_t>(*std::get_if<INTEGER_KIND>(&value));
        break;
      case DOUBLE_KIND:
        cell.bits = std::bit_cast<std::uint64_t>(*std::get_if<DOUBLE_KIND>(&value));
        break;
      case TEXT_KIND: {
        const std::string_view text = *std::get_if<TEXT_KIND>(&value);
        cell.bits = batch.text.size();
        cell.size = text.size();
        if (!text.empty()) batch.text.append(text.data(), text.size());
        break;
      }
      default:
        break;
    }
    batch.cells.push_back(cell);
  }
  ++batch.rows;
  if (batch.bytes() >= batch_bytes_) hand_over();
}

void TableWriter::hand_over() {
  Batch* batch = std::exchange(filling_, nullptr);
  if (!inserter_.joinable()) {
    try {
      inserter_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      store(batch);  // no thread to be had: the rows are stored here instead
      return;
    }
  }
  {
    std::lock_guard lock(mutex_);
    full_.push_back(batch);
  }
  work_.notify_one();
}

void TableWriter::run() {
  for (;;) {
    Batch* batch = nullptr;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || closing_ || !full_.empty(); });
      if (stopping_ || full_.empty()) return;
      batch = full_.front();
      full_.pop_front();
    }
    store(batch);
    space_.notify_one();
  }
}

void TableWriter::store(Batch* batch) {
  if (!failed_) {
    try {
      insert(*batch);
    } catch (...) {
      fail_inserts(std::current_exception());
    }
  }
  batch->clear();
  std::lock_guard lock(mutex_);
  empty_.push_back(batch);
}

void TableWriter::fail_inserts(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    if (!insert_error_) insert_error_ = std::move(error);
    failed_ = true;
  }
  space_.notify_all();
}

void TableWriter::stop() {
  if (inserter_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_one();
    inserter_.join();
  }
  full_.clear();
  empty_.clear();
  for (auto& batch : pool_) {
    batch.clear();
    empty_.push_back(&batch);
  }
  filling_ = nullptr;
  closing_ = stopping_ = false;
}

void TableWriter::restart() {
  stop();
  if (insert_error_ || row_error_) return;
  insert_.reset();
  fingerprint_.reset();
  rows_ = 0;
  try {
    exec(db_, "ROLLBACK TO table_read");
  } catch (...) {
    fail_inserts(std::current_exception());
  }
}

std::int64_t TableWriter::commit() {
  if (filling_ && filling_->rows > 0) {
    if (inserter_.joinable()) {
      hand_over();
    } else if (!failed_) {
      try {
        insert(*filling_);
      } catch (...) {
        fail_inserts(std::current_exception());
      }
    }
  }
  if (inserter_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_one();
    inserter_.join();
  }
  stop();
  // The inserts only ever saw rows before a bad one, so their error came first.
  if (insert_error_) std::rethrow_exception(insert_error_);
  if (row_error_) std::rethrow_exception(row_error_);
  insert_.reset();
  exec(db_, "RELEASE table_read");
  released_ = true;
  return rows_;
}

std::pair<std::string, std::string> TableWriter::fingerprints() {
  if (!fingerprint_) return {};
  return {fingerprint_->finish(), fingerprint::of_columns(columns_)};
}

void TableWriter::create() {
  std::string create = "CREATE TABLE \"" + name_ + "\" (";
  std::string insert = "INSERT INTO \"" + name_ + "\" VALUES (";
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    create += (i ? ", \"" : "\"") + columns_[i] + "\"";
    insert += i ? ", ?" : "?";
  }
  exec(db_, create + ")");
  insert_ = std::make_unique<Statement>(db_, insert + ")");
}

void TableWriter::insert(const Batch& batch) {
  if (!insert_) create();
  sqlite3_stmt* s = insert_->get();
  const Cell* cell = batch.cells.data();
  const int width = static_cast<int>(columns_.size());
  for (std::size_t row = 0; row < batch.rows; ++row) {
    for (int i = 1; i <= width; ++i, ++cell) {
      switch (cell->kind) {
        case INTEGER_KIND:
          sqlite3_bind_int64(s, i, static_cast<std::int64_t>(cell->bits));
          break;
        case DOUBLE_KIND:
          sqlite3_bind_double(s, i, std::bit_cast<double>(cell->bits));
          break;
        case TEXT_KIND:
          // The batch outlives the statement's step, so no copy is needed. A
          // text too long to store would be bound as null.
          if (sqlite3_bind_text64(s, i, batch.text.data() + cell->bits, cell->size, SQLITE_STATIC,
                                  SQLITE_UTF8) != SQLITE_OK)
            throw SnapshotError(sqlite3_errmsg(db_));
          break;
        default:
          sqlite3_bind_null(s, i);
      }
    }
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE) throw SnapshotError(sqlite3_errmsg(db_));
    ++rows_;
  }
}

void TableFingerprint::columns(const std::vector<std::string>& names) {
  columns_ = stored_names(names);
  fingerprint_.emplace();
  fingerprint_->columns(columns_);
}

void TableFingerprint::row(std::span<const ValueView> values) {
  if (!whole_) return;
  if (values.size() != columns_.size()) {
    whole_ = false;
    return;
  }
  fingerprint_->row(values);
  ++rows_;
}

void TableFingerprint::restart() {
  fingerprint_.reset();
  rows_ = 0;
  whole_ = true;
}

std::pair<std::string, std::string> TableFingerprint::fingerprints() {
  if (!fingerprint_) return {};
  return {fingerprint_->finish(), fingerprint::of_columns(columns_)};
}

}  // namespace quillfeed::snapshot
