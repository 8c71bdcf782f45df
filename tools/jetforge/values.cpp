// Checking cells against their columns, and the text each cell reads back as.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "jetforge/bytes.h"
#include "jetforge/jetforge.h"

namespace jetforge {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Shifts the year so it begins in March, which puts the leap day last. 1970-01-01 gives 0, and
  // 1899-12-30 gives -25569.
  y -= m <= 2;
  // Floors the division for negative years, so eras run in whole 400-year blocks.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: January (m = 1) gives (153 × 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: splits days since 1970-01-01 into year, month and day through the
// same March-based era arithmetic.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year in the March-based count.
  y += m <= 2;
}

// -25569, the day that Access counts as day 0.
const std::int64_t EPOCH_DAYS = days_from_civil(1899, 12, 30);
constexpr std::int64_t MICROS_PER_DAY = 86'400'000'000LL;

std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

std::string json_double(double v) { return nlohmann::json(v).dump(); }

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// "-1234.50" -> "-1,234.50"
std::string group_thousands(const std::string& fixed) {
  std::size_t start = fixed[0] == '-' ? 1 : 0;
  std::size_t point = fixed.find('.');
  if (point == std::string::npos) point = fixed.size();
  std::string out = fixed.substr(0, start);
  for (std::size_t i = start; i < point; ++i) {
    if (i > start && (point - i) % 3 == 0) out.push_back(',');
    out.push_back(fixed[i]);
  }
  return out + fixed.substr(point);
}

std::string fixed_text(double v, int decimals) {
  // Large enough for %f of any finite double, whose integer part alone can reach 309 digits.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Amounts are in ten-thousandths of a unit. Zero is looked up by format prefix first, so
// "$#,##0.00;($#,##0.00)" gives "$0.00". An unknown format gives "0" for zero and the raw integer
// otherwise.
std::string money_text(std::int64_t amount, const std::string& format) {
  static const std::pair<const char*, const char*> DEFAULTS[] = {{"$", "$0.00"},
                                                                 {"Standard", "0.00"},
                                                                 {"Fixed", "0.00"},
                                                                 {"Percent", "0.00%"},
                                                                 {"\u20ac", "\u20ac0.00"},
                                                                 {"General Number", "0"},
                                                                 {"Scientific", "0.00E+00"}};
  if (amount == 0) {
    for (const auto& [prefix, text] : DEFAULTS)
      if (starts_with(format, prefix)) return text;
    return "0";
  }
  const double units = static_cast<double>(amount) / 10000.0;
  // Percent is units × 100, which equals amount / 100: 123456789 gives "1234567.89%", without
  // grouping.
  if (format == "Percent") return fixed_text(static_cast<double>(amount) / 100.0, 2).append("%");
  if (starts_with(format, "$"))
    return std::string("$").append(group_thousands(fixed_text(units, 2)));
  if (starts_with(format, "\u20ac"))
    return std::string("\u20ac").append(group_thousands(fixed_text(units, 2)));
  // General Number keeps one decimal: 123456789 gives "12,345.7".
  if (format == "General Number") return group_thousands(fixed_text(units, 1));
  if (format == "Scientific") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2e", units);
    return buf;
  }
  if (format == "Fixed" || format == "Standard") return group_thousands(fixed_text(units, 2));
  return std::to_string(amount);
}

// Access counts whole days from 1899-12-30, negative before it, and keeps
// the time of day as the fraction's magnitude whatever the sign: -1.25 is
// 1899-12-29 06:00.
std::string date_text(double days) {
  // This bound keeps the microsecond total within int64: 4e6 days × 8.64e10 µs is about 3.5e17.
  if (!std::isfinite(days) || std::fabs(days) > 4.0e6) return "(Invalid Date)";
  const double whole = std::trunc(days);
  // The fraction is taken as a magnitude whatever the sign of days, then rounded to the nearest
  // microsecond.
  const long double micros = std::nearbyint(static_cast<long double>(std::fabs(days - whole)) *
                                            static_cast<long double>(MICROS_PER_DAY));
  const std::int64_t total =
      static_cast<std::int64_t>(whole) * MICROS_PER_DAY + static_cast<std::int64_t>(micros);
  // Only a value within half a microsecond of 0 gives a zero total.
  if (total == 0) return "(Empty Date)";
  std::int64_t day = total / MICROS_PER_DAY;
  std::int64_t rest = total % MICROS_PER_DAY;
  // Integer division truncates toward zero, so a negative total borrows a day. For -1.25 the total
  // is -64800 s in µs, giving day 0 and rest -64800 s; the borrow makes the rest 21600 s (06:00)
  // and the day -1.
  if (rest < 0) {
    rest += MICROS_PER_DAY;
    --day;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(EPOCH_DAYS + day, y, m, d);
  // Years outside 100 to 9999 print as invalid; date_value(99, 12, 31, 12), for example, lands
  // here.
  if (y < 100 || y > 9999) return "(Invalid Date)";
  const auto secs = rest / 1'000'000;
  const auto us = rest % 1'000'000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld", static_cast<long long>(y),
                m, d, static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60));
  std::string out = buf;
  // Microseconds appear only when nonzero, as six digits after a point.
  if (us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
    out += buf;
  }
  return out;
}

// Prints a sign and a 128-bit magnitude with scale digits after the point. Magnitude 5 at scale 2
// is padded to "005" and printed as "0.05"; zero prints as "0" at any scale.
std::string numeric_text(const Decimal& value, int scale) {
  char reversed[64];
  std::size_t n = 0;
  unsigned __int128 m = value.magnitude;
  do {
    reversed[n++] = static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m != 0);
  // Zero stays "0"; otherwise at least one digit before the point.
  const auto places = static_cast<std::size_t>(value.magnitude == 0 ? 0 : scale);
  while (value.magnitude != 0 && n <= places) reversed[n++] = '0';
  std::string out = value.negative ? "-" : "";
  for (std::size_t i = n; i-- > 0;) {
    out.push_back(reversed[i]);
    if (i == places && places > 0) out.push_back('.');
  }
  // At scale 0 a nonzero value ends with a bare point: 42 becomes "42.".
  if (scale == 0 && value.magnitude != 0) out.push_back('.');
  return out;
}

// Hex of the 16 bytes in their stored order, grouped 8-4-4-4-12, with no bytes swapped in the
// first three groups.
std::string guid_text(const Guid& g) {
  std::string h = hex(Bytes(g.begin(), g.end()));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

[[noreturn]] void reject(const Column& column, const std::string& why) {
  throw Error("column " + column.name + ": " + why);
}

// Returns the cell's alternative T, or rejects the cell when it holds another alternative.
template <typename T>
const T& need(const Column& column, const Value& value, const char* what) {
  if (!std::holds_alternative<T>(value)) reject(column, std::string("needs ") + what);
  return std::get<T>(value);
}

// A null passes in every column; otherwise the alternative must match the column type. Integer
// types are bounded by their storage width, and Money takes any int64. Text and Binary are limited
// by column.size, or by 255 when the size is 0.
void check_cell(const Column& column, const Value& value) {
  if (std::holds_alternative<std::monostate>(value)) return;
  auto in_range = [&](std::int64_t lo, std::int64_t hi) {
    auto v = need<std::int64_t>(column, value, "an integer");
    if (v < lo || v > hi) reject(column, "value " + std::to_string(v) + " out of range");
  };
  switch (column.type) {
    case Type::Boolean:
      need<bool>(column, value, "a bool");
      break;
    case Type::Byte:
      in_range(0, 255);
      break;
    case Type::Int:
      in_range(-32768, 32767);
      break;
    case Type::Long:
      in_range(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      break;
    case Type::Money:
      need<std::int64_t>(column, value, "an integer");
      break;
    case Type::Single:
    case Type::Double:
    case Type::DateTime:
      // NaN is accepted in Single and Double but not in DateTime. An infinite date passes here and
      // reads back as "(Invalid Date)".
      if (std::isnan(need<double>(column, value, "a double")) && column.type == Type::DateTime)
        reject(column, "a date cannot be NaN");
      break;
    case Type::Text: {
      const auto& text = need<std::string>(column, value, "a string");
      const std::size_t limit = column.size > 0 ? column.size : 255;
      // The limit counts code points, not UTF-8 bytes.
      if (detail::decode_utf8(text).size() > limit) reject(column, "text longer than the column");
      break;
    }
    case Type::Memo:
      // Memo has no length limit here; decoding only rejects invalid UTF-8.
      detail::decode_utf8(need<std::string>(column, value, "a string"));
      break;
    case Type::Binary: {
      const std::size_t limit = column.size > 0 ? column.size : 255;
      if (need<Bytes>(column, value, "bytes").size() > limit)
        reject(column, "bytes longer than the column");
      break;
    }
    case Type::Ole:
      need<Bytes>(column, value, "bytes");
      break;
    case Type::Guid:
      need<Guid>(column, value, "a GUID");
      break;
    case Type::Numeric:
      need<Decimal>(column, value, "a decimal");
      break;
  }
}

}  // namespace

Table::Table(std::string name, std::vector<Column> columns)
    : name_(std::move(name)), columns_(std::move(columns)) {
  // A table holds from 1 to 255 columns; add_column keeps the upper bound.
  if (columns_.empty()) throw Error("table " + name_ + " has no columns");
  if (columns_.size() > 255) throw Error("table " + name_ + " has more than 255 columns");
}

// Checks the row against the columns as they are now. It then records the row's placement and
// current column count at the row's index, so rows_, placements_ and columns_held_ grow together.
Table& Table::add_row(std::vector<Value> values, Placement placement) {
  if (values.size() != columns_.size())
    throw Error("table " + name_ + ": row of " + std::to_string(values.size()) + " values for " +
                std::to_string(columns_.size()) + " columns");
  for (std::size_t i = 0; i < values.size(); ++i) check_cell(columns_[i], values[i]);
  rows_.push_back(std::move(values));
  placements_.push_back(placement);
  // A later add_column pads this row with a null but leaves this count alone, and expected_jsonl
  // uses the count to write null for the later columns.
  columns_held_.push_back(columns_.size());
  return *this;
}

Table& Table::add_column(Column column) {
  if (columns_.size() >= 255) throw Error("table " + name_ + " has more than 255 columns");
  for (const auto& c : columns_)
    if (c.name == column.name) throw Error("table " + name_ + ": column " + c.name + " twice");
  columns_.push_back(std::move(column));
  // Padding with default Values keeps every row as wide as columns_; no check_cell runs for the
  // padding.
  for (auto& row : rows_) row.emplace_back();
  return *this;
}

std::size_t Table::live_rows() const {
  return static_cast<std::size_t>(std::count_if(placements_.begin(), placements_.end(), is_live));
}

// Rejects a duplicate table name. In Jet 3 it also rejects any column name that encode_single_byte
// cannot map to Windows-1252, which throws before the table is added.
Table& Database::add_table(std::string name, std::vector<Column> columns) {
  for (const auto& t : tables_)
    if (t.name() == name) throw Error("table " + name + " added twice");
  if (format_ == Format::Jet3)
    for (const auto& c : columns) detail::encode_single_byte(c.name);
  return tables_.emplace_back(std::move(name), std::move(columns));
}

// Days from 1899-12-30 plus the time of day as a fraction. Before that day the time is subtracted,
// which matches date_text: date_value(1899, 12, 29, 6) is -1 - 0.25 = -1.25.
double date_value(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  const std::int64_t days = days_from_civil(year, month, day) - EPOCH_DAYS;
  const std::int64_t micros =
      ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * 1'000'000LL + microsecond;
  const double time = static_cast<double>(micros) / static_cast<double>(MICROS_PER_DAY);
  return days < 0 ? static_cast<double>(days) - time : static_cast<double>(days) + time;
}

// The JSON text a reader should produce for one cell. Boolean is tested before null, so a Boolean
// cell is never null: a null there writes false.
std::string expected_json(const Column& column, const Value& value) {
  if (column.type == Type::Boolean)
    return std::holds_alternative<bool>(value) && std::get<bool>(value) ? "true" : "false";
  if (std::holds_alternative<std::monostate>(value)) return "null";
  switch (column.type) {
    case Type::Boolean:
      break;
    case Type::Byte:
    case Type::Int:
    case Type::Long:
      return std::to_string(std::get<std::int64_t>(value));
    case Type::Money: {
      auto amount = std::get<std::int64_t>(value);
      // Without a Format property, money is the raw integer in ten-thousandths, for example 35000
      // for 3.5.
      if (column.format.empty()) return std::to_string(amount);
      return json_string(money_text(amount, column.format));
    }
    case Type::Single:
      // Single goes through float first, so 0.1 is expected as 0.10000000149011612.
      return json_double(static_cast<double>(static_cast<float>(std::get<double>(value))));
    case Type::Double:
      return json_double(std::get<double>(value));
    case Type::DateTime:
      return json_string(date_text(std::get<double>(value)));
    case Type::Text:
    case Type::Memo:
      return json_string(std::get<std::string>(value));
    case Type::Binary:
    case Type::Ole: {
      const auto& bytes = std::get<Bytes>(value);
      // A zero-length variable value reads back as the empty text.
      if (bytes.empty()) return "\"\"";
      return "{\"hex\": \"" + hex(bytes) + "\"}";
    }
    case Type::Guid:
      return json_string(guid_text(std::get<Guid>(value)));
    case Type::Numeric:
      return json_string(numeric_text(std::get<Decimal>(value), column.scale));
  }
  return "null";
}

// Writes one header line per table, in the order the tables were added, naming the table and its
// columns. Then it writes one JSON array per row that is_live accepts; other rows are left out
// entirely.
std::string Database::expected_jsonl() const {
  std::string out;
  for (const auto& table : tables_) {
    out += "{\"table\": " + json_string(table.name()) + ", \"columns\": [";
    for (std::size_t i = 0; i < table.columns().size(); ++i) {
      if (i) out += ", ";
      out += json_string(table.columns()[i].name);
    }
    out += "]}\n";
    for (std::size_t r = 0; r < table.rows().size(); ++r) {
      if (!is_live(table.placements()[r])) continue;
      out += '[';
      const auto& row = table.rows()[r];
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) out += ", ";
        // A column added after the row was written is null there, booleans too.
        out += i < table.columns_held()[r] ? expected_json(table.columns()[i], row[i]) : "null";
      }
      out += "]\n";
    }
  }
  return out;
}

void Database::write_expected(const std::filesystem::path& path) const {
  std::string text = expected_jsonl();
  // Binary mode keeps "\n" line ends unchanged on every platform, and the flush result catches a
  // failed open or write.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace jetforge
