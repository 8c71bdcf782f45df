// Turning jetcask's column lists into the rows of a snapshot table.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "jetcask/jetcask.h"
#include "snapshot/values.h"

namespace quillfeed::reader {

// The value as the snapshot stores it.
Value clean_jet(jetcask::Value&& v);

// Hands a whole parsed table to the sink: row i holds each column's i-th
// value, null where a column's list is shorter; columns in the table's order.
Score send_table(jetcask::Table&& table, RowSink& sink);

// The same rows as send_table would give, built while the parser scans, so
// that a table never has to be held whole. Columns come in the order of their
// first value, as in a whole-table parse; that order is settled by the first
// row. A column whose first value comes later breaks the stream (broken());
// the caller then restarts the sink and parses the whole table instead.
class RowAligner : public jetcask::ValueSink {
 public:
  // `names` are the table's column names and must outlive the aligner.
  RowAligner(const std::vector<std::string>& names, RowSink& sink);

  void value(std::size_t column, jetcask::Value&& v) override;
  void end_row() override;
  // Hands out the rows still held, padding short columns with null.
  Score finish();

  bool broken() const { return broken_; }
  bool empty() const { return values_ == 0; }

 private:
  void emit();

  const std::vector<std::string>& names_;
  RowSink& sink_;
  std::vector<int> position_;       // column index -> place in the row
  std::vector<std::size_t> order_;  // place in the row -> column index
  // The next row: each place's next value (filled_) and the values that
  // came after it (later_) when one column runs ahead of the others.
  std::vector<Value> row_;
  std::vector<bool> filled_;
  std::vector<std::deque<Value>> later_;
  std::size_t filled_count_ = 0;
  std::size_t rows_ = 0;
  std::size_t values_ = 0;
  bool started_ = false;
  bool broken_ = false;
};

}  // namespace quillfeed::reader
