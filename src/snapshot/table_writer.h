// Writing one snapshot table from a source's rows, straight into the pages of
// the snapshot database.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "snapshot/fingerprint.h"
#include "snapshot/image.h"
#include "snapshot/values.h"

namespace quillfeed::snapshot {

// Writes one table into an image, keeping it only at commit(), so that a
// source failing part way leaves nothing behind. A read without rows keeps
// no table. Errors of the image, and a row whose width is not the table's,
// are kept for commit() instead of being thrown through the source that is
// reading; the rows after them are dropped. One writer at a time per image.
class TableWriter : public RowSink {
 public:
  TableWriter(DatabaseImage& image, std::string name);
  ~TableWriter() override;
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  void columns(const std::vector<std::string>& names) override;
  void row(std::span<const ValueView> values) override;
  void restart() override;

  // Keeps the table and returns its number of rows. Throws the first error
  // of the table, which is then dropped.
  std::int64_t commit();

  // The fingerprints of what was written: of the whole table, and of its
  // column names alone. Once, after commit().
  std::pair<std::string, std::string> fingerprints();

 private:
  DatabaseImage& image_;
  std::string name_;
  std::vector<std::string> columns_;
  std::optional<fingerprint::Table> fingerprint_;
  std::exception_ptr error_;
  bool committed_ = false;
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
