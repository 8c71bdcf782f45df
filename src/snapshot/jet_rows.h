// Turning jetcask's column lists into the rows of a snapshot table.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "jetcask/jetcask.h"
#include "snapshot/values.h"

namespace quillfeed::snapshot {

// The value as the snapshot stores it.
Value clean_jet(jetcask::Value&& v);

// Hands the parser's rows to a sink as the scan reads them, so that a table
// is never held whole. The parser gives every column one value per row, so a
// row is complete when it ends; columns keep the parser's order, and a table
// without rows still names them.
class ScannedRows : public jetcask::ValueSink {
 public:
  // `names` are the table's column names (AccessTable::column_names()).
  ScannedRows(const std::vector<std::string>& names, RowSink& sink);

  void value(std::size_t column, jetcask::Value&& v) override;
  void end_row() override;
  Score score() const { return {row_.size(), rows_}; }

 private:
  RowSink& sink_;
  std::vector<Value> row_;
  std::size_t rows_ = 0;
};

}  // namespace quillfeed::snapshot
