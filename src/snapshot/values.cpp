/*
 * Converts the values engines hand out into the four kinds the snapshot stores, and moves cells
 * between owned Values and borrowed ValueViews. clean() renders bytes through put_latin1, as
 * ScannedRows does. RowSink::row_of lends views of owned values for one call, and TableCollector
 * copies lent views back into owned values.
 */
#include "snapshot/values.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quillfeed::snapshot {
namespace {

// snprintf writes at most 31 chars plus the terminator into the buffer, cutting off anything
// longer.
std::string format(const char* pattern, int a, int b, int c) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

}  // namespace

Value clean(RawValue value) {
  return std::visit(
      [](auto&& v) -> Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::int64_t> ||
                      std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
          return std::move(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::int64_t{v ? 1 : 0};
        } else if constexpr (std::is_same_v<T, Decimal>) {
          std::string_view text = v.text;
          while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
          while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
          // from_chars accepts neither spaces nor a leading '+', so both are removed first; "
          // +12.50 " becomes 12.5.
          if (!text.empty() && text.front() == '+') text.remove_prefix(1);
          double d = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
          // Only text consumed in full becomes a double; "12.5x" or an empty text keeps the
          // original text, spaces included.
          if (ec == std::errc() && end == text.data() + text.size()) return d;
          return std::move(v.text);
        } else if constexpr (std::is_same_v<T, Date>) {
          return format("%04d-%02d-%02d", v.year, v.month, v.day);
        } else if constexpr (std::is_same_v<T, TimeOfDay>) {
          return format("%02d:%02d:%02d", v.hour, v.minute, v.second);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          std::string text = format("%04d-%02d-%02dT", v.year, v.month, v.day) +
                             format("%02d:%02d:%02d", v.hour, v.minute, v.second);
          // Microseconds appear only when non-zero, six digits wide: 1500 gives ".001500".
          if (v.microsecond != 0) {
            char micro[16];
            std::snprintf(micro, sizeof micro, ".%06u", v.microsecond);
            text += micro;
          }
          return text;
        } else {
          std::string text(2 * v.size(), '\0');
          text.resize(static_cast<std::size_t>(put_latin1(text.data(), v) - text.data()));
          return text;
        }
      },
      std::move(value));
}

char* put_latin1(char* out, std::span<const std::byte> bytes) {
  for (std::byte b : bytes) {
    auto c = std::to_integer<unsigned char>(b);
    // Bytes from 0x80 up take two bytes: 0xE9 gives 0xC3 then 0xA9.
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
    } else {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

ValueView view_of(const Value& v) {
  // The view borrows the string inside v, so it is valid only while v lives unchanged.
  return std::visit([](const auto& x) -> ValueView { return x; }, v);
}

Value to_value(const ValueView& v) {
  return std::visit(
      [](const auto& x) -> Value {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::string_view>)
          return std::string(x);
        else
          return x;
      },
      v);
}

// views_ is reused so each row costs no new allocation; its views point into values and last only
// for the row() call.
void RowSink::row_of(const std::vector<Value>& values) {
  views_.clear();
  for (const auto& v : values) views_.push_back(view_of(v));
  row(views_);
}

std::size_t TableData::rows() const {
  std::size_t n = 0;
  for (const auto& column : values) n = std::max(n, column.size());
  return n;
}

const Value& TableData::at(std::size_t row, std::size_t column) const {
  // Rows past the end of a short column read as this shared null; a column index past the end
  // throws std::out_of_range from at().
  static const Value NONE;
  const auto& list = values.at(column);
  return row < list.size() ? list[row] : NONE;
}

void TableCollector::columns(const std::vector<std::string>& names) {
  data.columns = names;
  data.values.assign(names.size(), {});
}

void TableCollector::row(std::span<const ValueView> values) {
  // Values past the column count are dropped; a shorter row leaves the later columns' lists
  // shorter.
  for (std::size_t i = 0; i < values.size() && i < data.values.size(); ++i)
    data.values[i].push_back(to_value(values[i]));
}

}  // namespace quillfeed::snapshot
