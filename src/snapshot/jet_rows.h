// Turning jetcask's rows into the rows of a snapshot table.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "jetcask/jetcask.h"
#include "snapshot/values.h"

namespace quillfeed::snapshot {

// Hands the parser's rows to a sink as the scan reads them, so that a table
// is never held whole. Values go over as views, in the form the snapshot
// stores them (booleans as 1/0, bytes as Latin-1 text); columns keep the
// parser's order, and a table without rows still names them.
class ScannedRows : public jetcask::ValueSink {
 public:
  // `names` are the table's column names (AccessTable::column_names()).
  ScannedRows(const std::vector<std::string>& names, RowSink& sink);

  void row(std::span<const jetcask::ValueView> values) override;
  Score score() const { return {row_.size(), rows_}; }

 private:
  RowSink& sink_;
  std::vector<ValueView> row_;
  std::string latin1_;  // the row's bytes as text, reused row after row
  std::size_t rows_ = 0;
};

}  // namespace quillfeed::snapshot
