// The values and tables that every source hands to the snapshot, and the
// sink a source streams a table into.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quillfeed::snapshot {

// What the snapshot stores in a cell.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
// The same cell as a source hands it over: the text belongs to the source.
using ValueView = std::variant<std::monostate, std::int64_t, double, std::string_view>;

// Where each kind of value sits in ValueView, for switches over index() in
// code that handles every row.
inline constexpr std::size_t NULL_KIND = 0, INTEGER_KIND = 1, DOUBLE_KIND = 2, TEXT_KIND = 3;
static_assert(std::is_same_v<std::variant_alternative_t<NULL_KIND, ValueView>, std::monostate>);
static_assert(std::is_same_v<std::variant_alternative_t<INTEGER_KIND, ValueView>, std::int64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<DOUBLE_KIND, ValueView>, double>);
static_assert(std::is_same_v<std::variant_alternative_t<TEXT_KIND, ValueView>, std::string_view>);

ValueView view_of(const Value& v);
Value to_value(const ValueView& v);

// The kinds of value an engine hands out before clean() turns them into a Value.
struct Decimal {
  std::string text;  // as the driver spells it, e.g. "-12.3400"
};
struct Date {
  int year = 0, month = 0, day = 0;
};
struct TimeOfDay {
  int hour = 0, minute = 0, second = 0;
};
struct Timestamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t microsecond = 0;
};
using Bytes = std::vector<std::byte>;
using RawValue = std::variant<std::monostate, bool, std::int64_t, double, std::string, Decimal,
                              Date, TimeOfDay, Timestamp, Bytes>;

// The value in the form the snapshot stores: booleans as 1/0, decimals as the
// nearest double, timestamps as ISO 8601 with a "T", dates as YYYY-MM-DD,
// bytes as Latin-1 text, a time of day as HH:MM:SS.
Value clean(RawValue value);

// Writes each byte as the character of the same code point, in UTF-8 (at most
// two bytes each, so `out` needs room for twice as many); returns the end.
char* put_latin1(char* out, std::span<const std::byte> bytes);

// One table as read from one source, column by column. A column's list may be
// shorter than the table; the missing cells are null.
struct TableData {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> values;  // one list per column

  std::size_t rows() const;  // the length of the longest list
  const Value& at(std::size_t row, std::size_t column) const;
};

// Receives one table from a source: the column names once, then the rows in
// order, one value per column. A row's texts are valid only during the call.
// A source that fails part way calls nothing more; its consumer then drops
// what it had with restart().
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void columns(const std::vector<std::string>& names) = 0;
  virtual void row(std::span<const ValueView> values) = 0;
  virtual void restart() = 0;

  // Hands over a row of owned values.
  void row_of(const std::vector<Value>& values);

 private:
  std::vector<ValueView> views_;
};

// Keeps what it receives.
class TableCollector : public RowSink {
 public:
  TableData data;
  void columns(const std::vector<std::string>& names) override;
  void row(std::span<const ValueView> values) override;
  void restart() override { data = {}; }
};

// How complete a read is: columns first, then rows.
struct Score {
  std::size_t columns = 0;
  std::size_t rows = 0;
  auto operator<=>(const Score&) const = default;
};

}  // namespace quillfeed::snapshot
