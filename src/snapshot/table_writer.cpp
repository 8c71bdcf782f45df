/*
 * Streams a source's table either into a DatabaseImage, kept only on commit(), or into
 * fingerprints alone. Both paths strip double quotes from column names first, so the same read
 * gives the same fingerprints either way. TableWriter records the first failure, whether a row of
 * the wrong width or an exception from the image, and ignores every later row until commit() drops
 * the table and rethrows it. TableFingerprint instead marks the read as not whole and stops taking
 * rows.
 */
#include "snapshot/table_writer.h"

#include <algorithm>

#include "snapshot/reader.h"

namespace quillfeed::snapshot {
namespace {

// Removes every double quote, so the name say "hi" is stored as say hi.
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

TableWriter::TableWriter(DatabaseImage& image, std::string name)
    : image_(image), name_(std::move(name)) {
  image_.begin_table();
}

TableWriter::~TableWriter() {
  if (!committed_) image_.drop_table();
}

void TableWriter::columns(const std::vector<std::string>& names) {
  columns_ = stored_names(names);
  // A fresh fingerprint on each columns() call, so a read started over after restart() is
  // fingerprinted from its names again.
  fingerprint_.emplace();
  fingerprint_->columns(columns_);
}

void TableWriter::row(std::span<const ValueView> values) {
  if (error_) return;
  // A row of another width would shift every value after it into the wrong
  // column.
  if (values.size() != columns_.size()) {
    error_ = std::make_exception_ptr(
        SnapshotError("a row of " + std::to_string(values.size()) + " values for " +
                      std::to_string(columns_.size()) + " columns in " + name_));
    return;
  }
  try {
    image_.add_row(values);
  } catch (...) {
    error_ = std::current_exception();
    return;
  }
  // Only rows the image accepted enter the fingerprint.
  fingerprint_->row(values);
}

void TableWriter::restart() {
  if (error_) return;
  // Begins the table afresh in the image; the next columns() call starts a new fingerprint.
  image_.begin_table();
  fingerprint_.reset();
}

std::int64_t TableWriter::commit() {
  // Set before anything can throw, so the destructor never drops the table a second time.
  committed_ = true;
  if (error_) {
    image_.drop_table();
    std::rethrow_exception(error_);
  }
  const std::int64_t rows = image_.rows();
  if (rows == 0) {
    image_.drop_table();
    return 0;
  }
  image_.end_table(name_, columns_);
  return rows;
}

std::pair<std::string, std::string> TableWriter::fingerprints() {
  if (!fingerprint_) return {};
  return {fingerprint_->finish(), fingerprint::of_columns(columns_)};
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
