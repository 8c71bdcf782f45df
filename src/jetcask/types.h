// What the parser hands out: values, tables of values, property maps, and the
// three kinds of failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace jetcask {

// A view into the file buffer held by a Jetcask (valid while it lives).
using Bytes = std::span<const std::byte>;
// Bytes that a value owns.
using ByteString = std::vector<std::byte>;

// One column value: null, boolean, integer, real, UTF-8 text or raw bytes.
// Dates, formatted money, GUIDs and exact numerics come out as text.
using Value = std::variant<std::monostate, bool, std::int64_t, double, std::string, ByteString>;

// The same value as the row being read holds it: text and bytes point into
// the file buffer or into the reading's own buffer, so a view is valid only
// until the row has been handed out (see ValueSink).
using ValueView = std::variant<std::monostate, bool, std::int64_t, double, std::string_view, Bytes>;

// The owned value of a view.
Value to_value(const ValueView& v);

// Page byte offset -> page bytes, in ascending offset order.
using PageMap = std::map<std::size_t, Bytes>;

// Property name -> value, for one column.
using Properties = std::map<std::string, Value, std::less<>>;
// Column name -> that column's properties.
using ColumnProperties = std::map<std::string, Properties, std::less<>>;

// Column name -> the column's values in row order, columns in the order they
// were first added. Lists of one table may differ in length.
class Table {
 public:
  using Entry = std::pair<std::string, std::vector<Value>>;

  // The position of the named column, appended (without values) if new.
  std::size_t add_column(std::string_view name);
  std::vector<Value>& at(std::size_t position) { return columns_[position].second; }

  const std::vector<Entry>& columns() const { return columns_; }
  const std::vector<Value>* find(std::string_view name) const;
  bool empty() const { return columns_.empty(); }
  std::size_t size() const { return columns_.size(); }
  // The length of the longest list.
  std::size_t row_count() const;

 private:
  std::vector<Entry> columns_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The path is not a regular file.
class MissingFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file header cannot be decoded.
class InvalidHeaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other structure or value of the file that cannot be decoded.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace jetcask
