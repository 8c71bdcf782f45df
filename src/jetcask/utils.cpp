/*
 * Turns raw column bytes into values and text, and holds the helpers around that: reading the
 * whole file into memory, splitting it into pages by their magic bytes, the logger, the Table
 * container, and date, money and text formatting. decode_value is the core. Numbers come back as
 * values, while text is either a view straight into the input bytes or is appended to the caller's
 * `out` string, and the returned view points into whichever was used. The append_* helpers reserve
 * a worst-case size with grow, write through a raw pointer and cut back with finish, so each view
 * covers only what that call appended. A later append can move `out`'s storage, so a view must be
 * used or copied (to_value, parse_type) before the next append into the same string.
 */
#include "jetcask/utils.h"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <type_traits>

#include "jetcask/parsing_primitives.h"

namespace jetcask {

// Returns the logger already registered under the name, or registers a new one with no sinks, so
// its messages go nowhere until sinks are attached; if registration throws, the logger then
// registered under the name is returned.
std::shared_ptr<spdlog::logger> named_logger(const std::string& name) {
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{});
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    return spdlog::get(name);
  }
  return made;
}

// A name already present returns its old position and adds nothing, so columns keep the order of
// their first add; index_ and columns_ must always change together.
std::size_t Table::add_column(std::string_view name) {
  auto it = index_.find(std::string(name));
  if (it != index_.end()) return it->second;
  columns_.emplace_back(std::string(name), std::vector<Value>{});
  index_.emplace(std::string(name), columns_.size() - 1);
  return columns_.size() - 1;
}

// Null when the name was never added.
const std::vector<Value>* Table::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &columns_[it->second].second;
}

// Views into the file or a scratch string become owned copies; every other alternative passes
// through unchanged.
Value to_value(const ValueView& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>)
          return std::string(x);
        else if constexpr (std::is_same_v<T, Bytes>)
          return ByteString(x.begin(), x.end());
        else
          return x;
      },
      v);
}

// Zero for a table with no columns.
std::size_t Table::row_count() const {
  std::size_t n = 0;
  for (const auto& c : columns_) n = std::max(n, c.second.size());
  return n;
}

}  // namespace jetcask

namespace jetcask::utils {

// One to four bytes depending on the size of the code point; U+00E9 gives C3 A9 (0xC0 | 0xE9 >> 6,
// then 0x80 | 0x29).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Created from logger() on first use, then the same instance every time.
spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> l = logger();
  return *l;
}

// Little-endian value of the first n bytes; callers have already made sure that n bytes exist.
std::uint64_t read_le(Bytes b, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::to_integer<std::uint64_t>(b[i]) << (8 * i);
  return v;
}

// The checked way to get a value's bytes: a short buffer throws a FormatError naming the type and
// both sizes.
Bytes need(Bytes buffer, std::size_t n, int data_type) {
  if (buffer.size() < n)
    throw FormatError("value of type " + std::to_string(data_type) + " needs " + std::to_string(n) +
                      " bytes, has " + std::to_string(buffer.size()));
  return buffer.first(n);
}

// Writes one code point as UTF-8 at `p`; returns the end.
inline char* put_utf8(char* p, char32_t c) {
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | c >> 6);
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | c >> 12);
    *p++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | c >> 18);
    *p++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *p++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

// UTF-16LE units `s`..`s + 2n` as UTF-8 at `p` (at most 3 bytes per unit);
// returns the end. Unpaired surrogates are dropped.
char* utf16le_to_utf8(const unsigned char* s, std::size_t n, char* p) {
  auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<char32_t>(s[2 * i]) | static_cast<char32_t>(s[2 * i + 1]) << 8;
  };
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = unit(i);
    // ASCII units are copied as they are.
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < n) {
        char32_t low = unit(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          p = put_utf8(p, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
          ++i;
        }
      }
    } else if (c < 0xDC00 || c > 0xDFFF) {
      p = put_utf8(p, c);
    }
  }
  return p;
}

const unsigned char* uchars(Bytes b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// Room for `n` more bytes at the end of `out`; finish() cuts `out` back to
// what was written.
char* grow(std::string& out, std::size_t n) {
  // The new room is zero-filled, and the pointer is valid only until `out` is resized again, so
  // finish must come before any other change to `out`.
  std::size_t from = out.size();
  out.resize(from + n);
  return out.data() + from;
}

std::string_view finish(std::string& out, std::size_t from, const char* end) {
  // end must lie within the grown room; the view starts at `from`, the size before grow.
  out.resize(static_cast<std::size_t>(end - out.data()));
  return std::string_view(out).substr(from);
}

// UTF-16LE; a lone last byte and unpaired surrogates are dropped.
std::string_view append_utf16le(std::string& out, Bytes b) {
  std::size_t from = out.size();
  // The division leaves out an odd last byte; 3 bytes per unit covers both BMP characters and
  // pairs (4 bytes for 2 units).
  std::size_t n = b.size() / 2;
  char* p = grow(out, 3 * n);
  return finish(out, from, utf16le_to_utf8(uchars(b), n, p));
}

// Whether every byte lies in `low`..0x7F.
bool ascii(Bytes b, unsigned char low) {
  const unsigned char* s = uchars(b);
  // The OR of all bytes has its top bit clear only if every byte is below 0x80, and empty input
  // counts as ASCII. decode_text passes low 1 to rule out 0x00, which switches runs in compressed
  // text.
  unsigned char all = 0, lowest = 0xFF;
  for (std::size_t i = 0; i < b.size(); ++i) {
    all |= s[i];
    lowest = std::min(lowest, s[i]);
  }
  return all < 0x80 && (b.empty() || lowest >= low);
}

std::string_view chars(Bytes b) {
  // The returned view aliases the input bytes, with no copy, so it stays valid only as long as the
  // buffer they belong to.
  return b.empty() ? std::string_view("")
                   : std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Windows-1252 0x80..0x9F; the five undefined bytes map to the C1 control
// of the same number.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Jet 4 compressed text: after the FF FE marker, runs of one byte per
// character (U+0001..U+00FF) and of UTF-16LE, each 0x00 byte switching from
// one to the other; the text starts with a one-byte run.
std::string_view append_compressed(std::string& out, Bytes b) {
  // At most two bytes of UTF-8 for each byte read, in either kind of run.
  std::size_t from = out.size();
  // Two per byte is enough: a one-byte run character is at most U+00FF (2 bytes), a UTF-16 unit
  // turns 2 bytes into at most 3, and a pair turns 4 into 4.
  char* p = grow(out, 2 * b.size());
  const unsigned char* s = uchars(b);
  bool one_byte = true;
  std::size_t i = 0;
  while (i < b.size()) {
    // Each 0x00 byte met at this position flips between the two kinds of run and produces no text.
    if (s[i] == 0) {
      one_byte = !one_byte;
      ++i;
    } else if (one_byte) {
      p = put_utf8(p, s[i]);
      ++i;
    } else {
      // The run extends two bytes at a time until a unit whose first byte is 0x00, or until fewer
      // than two bytes are left, and is then converted at once. Trace 41 00 42 00: 'A', a switch,
      // then one unit 0042 gives 'B'.
      std::size_t end = i;
      while (end + 1 < b.size() && s[end] != 0) end += 2;
      p = utf16le_to_utf8(s + i, (std::min(end, b.size()) - i) / 2, p);
      i = end;
      if (i + 1 == b.size()) break;  // a lone last byte
    }
  }
  return finish(out, from, p);
}

// Windows-1252 text; at most three bytes of UTF-8 for each byte.
std::string_view append_windows_1252(std::string& out, Bytes b) {
  std::size_t from = out.size();
  // The table holds only BMP values, so three bytes per input byte are enough; bytes outside
  // 0x80..0x9F map to the code point of the same number.
  char* p = grow(out, 3 * b.size());
  for (std::byte x : b) {
    auto c = std::to_integer<char32_t>(x);
    if (c >= 0x80 && c < 0xA0) c = CP1252_HIGH[c - 0x80];
    p = put_utf8(p, c);
  }
  return finish(out, from, p);
}

std::string_view append_guid(std::string& out, Bytes b) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t from = out.size();
  // 16 bytes give 32 hex digits plus 4 dashes, grouped 8-4-4-4-12 in stored byte order with no
  // swapping; the caller has checked that 16 bytes exist.
  char* p = grow(out, 36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    unsigned v = std::to_integer<unsigned>(b[i]);
    *p++ = hex[v >> 4];
    *p++ = hex[v & 15];
  }
  return finish(out, from, p);
}

std::string_view append_string(std::string& out, std::string_view text) {
  std::size_t from = out.size();
  out.append(text);
  return std::string_view(out).substr(from);
}

ValueView money_value(std::int64_t amount, const Properties* props, std::string& out) {
  // Without properties, a Format entry or a text Format, money stays the raw integer count of
  // ten-thousandths.
  if (!props) return amount;
  auto it = props->find("Format");
  if (it == props->end()) return amount;
  const auto* format = std::get_if<std::string>(&it->second);
  if (!format) return amount;
  // Zero takes the fallback of the first FORMAT_TO_DEFAULT_VALUE entry that is a prefix of the
  // format, in that table's order; with no match it logs a warning and gives "0".
  if (amount == 0) {
    for (const auto& [text, fallback] : FORMAT_TO_DEFAULT_VALUE)
      if (format->starts_with(text)) return append_string(out, fallback);
    log().warn("parse_type got unknown format while parsing money field {}", *format);
    return append_string(out, "0");
  }
  return append_string(out, parse_money_type(amount, *format));
}

// Digits of `text` (as printf writes them) with commas between groups of
// three integer digits.
std::string group_thousands(const std::string& text) {
  // text must not be empty. Trace "-1234567.89": start 1, point 8, and commas go after the digits
  // that have 6 and 3 digits left, giving "-1,234,567.89".
  std::size_t start = text[0] == '-' ? 1 : 0;
  std::size_t point = text.find('.');
  if (point == std::string::npos) point = text.size();
  std::string out = text.substr(0, start);
  for (std::size_t i = start; i < point; ++i) {
    out += text[i];
    std::size_t left = point - i - 1;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  out += text.substr(point);
  return out;
}

std::string printf_double(const char* format, double value) {
  char buf[512];
  // snprintf returns the length it needed; a negative error result gives an empty string.
  int n = std::snprintf(buf, sizeof buf, format, value);
  return std::string(buf, static_cast<std::size_t>(std::max(n, 0)));
}

// printf("%.2f", amount / 10000.0): the amount (in ten-thousandths) to cents.
// Below 10^15 the double lies within 1.2e-5 of the exact quotient, closer than
// any amount that is not halfway between two cents comes to a halfway point,
// so rounding the exact amount gives printf's digits; halfway amounts, where
// the double's own error decides, and larger ones are left to printf.
std::string money_cents_text(std::int64_t amount) {
  constexpr std::uint64_t EXACT_BELOW = 1'000'000'000'000'000;
  // Negating in unsigned arithmetic also covers the most negative int64.
  std::uint64_t magnitude =
      amount < 0 ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
  // Only amounts whose last two digits are exactly 50 sit halfway between two cents.
  if (magnitude >= EXACT_BELOW || magnitude % 100 == 50)
    return printf_double("%.2f", static_cast<double>(amount) / 10000);
  // A remainder below 50 rounds down and one above rounds up: 123456 has remainder 56, so cents is
  // 1235 and the text is "12.35".
  std::uint64_t cents = magnitude / 100 + (magnitude % 100 > 50 ? 1 : 0);
  char buf[32];
  char* p = buf;
  if (amount < 0) *p++ = '-';  // printf keeps the sign of an amount rounded to 0.00
  // The whole units first, then the two cent digits written one by one so a leading zero is kept.
  p = std::to_chars(p, buf + sizeof buf, cents / 100).ptr;
  *p++ = '.';
  *p++ = static_cast<char>('0' + cents % 100 / 10);
  *p++ = static_cast<char>('0' + cents % 10);
  return std::string(buf, p);
}

// Days from 1970-01-01 to a civil date and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day is the last day of the year. An era is 400 years
  // or 146097 days, and 719468 is the day number of 1970-01-01 counted from 0000-03-01, so
  // 1970-01-01 gives 0.
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day within the March-based year; (153 * month index + 2) / 5 gives the days before each
  // month.
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Flooring division for negative day counts, so days before 0000-03-01 fall in the right era.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The year within the era, taken from the day within the era after correcting for the leap days
  // every 4, 100 and 400 years.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year.
  y += m <= 2;
}

constexpr std::int64_t MICROS_PER_DAY = 86'400'000'000;

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> l = named_logger("jetcask.utils");
  return l;
}

namespace {

// A buffer for `size` bytes of a file, left unfilled: the read overwrites
// every byte.
std::shared_ptr<std::byte> allocate_file_bytes(std::size_t size) {
  // At least one byte, so an empty file still gets a non-null pointer and is not reported as
  // bad_alloc; the deleter releases the block with free.
  void* p = std::malloc(std::max<std::size_t>(size, 1));
  if (!p) throw std::bad_alloc();
  return std::shared_ptr<std::byte>(static_cast<std::byte*>(p), [](std::byte* b) { std::free(b); });
}

}  // namespace

FileBytes read_db_file(const std::filesystem::path& path, const FileBuffer& allocate) {
  std::error_code ec;
  // The error_code overload keeps a failing check from throwing a filesystem exception; a missing
  // path and a directory alike become MissingFileError.
  if (!std::filesystem::is_regular_file(path, ec)) {
    std::string message = "File " + path.string() + " not found";
    log().error("{}", message);
    throw MissingFileError(message);
  }
  std::ifstream in(path, std::ios::binary);
  // The size is found by seeking to the end; a failed stream or a negative position means the file
  // cannot be read.
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  in.seekg(0);
  if (!in || size < 0) throw FormatError("cannot read " + path.string());
  const auto n = static_cast<std::size_t>(size);
  // A caller-supplied allocator replaces the default one; a null result is treated as out of
  // memory.
  FileBytes file{allocate ? allocate(n) : allocate_file_bytes(n), n};
  if (!file.data) throw std::bad_alloc();
  in.read(reinterpret_cast<char*>(file.data.get()), size);
  // A short read throws instead of leaving unfilled bytes in the buffer.
  if (in.gcount() != size) throw FormatError("cannot read " + path.string());
  return file;
}

Pages categorize_pages(Bytes buffer, std::size_t page_size) {
  // Only a warning: the last, shorter page is still kept.
  if (buffer.size() % page_size != 0)
    log().warn("DB is not full or PAGE_SIZE is wrong. page size: {} DB length {}", page_size,
               buffer.size());
  Pages pages;
  for (std::size_t offset = 0; offset < buffer.size(); offset += page_size) {
    // slice clamps the last page to the end of the file.
    Bytes page = slice(buffer, offset, offset + page_size);
    // Offsets arrive in ascending order, so hinting at the end makes each insert constant time.
    pages.all_pages.emplace_hint(pages.all_pages.end(), offset, page);
    // Pages under two bytes stay in all_pages but get no category; the others go to data_pages or
    // table_defs by their first two bytes, or to neither.
    if (page.size() < 2) continue;
    if (page[0] == DATA_PAGE_MAGIC[0] && page[1] == DATA_PAGE_MAGIC[1])
      pages.data_pages.emplace_hint(pages.data_pages.end(), offset, page);
    else if (page[0] == TABLE_PAGE_MAGIC[0] && page[1] == TABLE_PAGE_MAGIC[1])
      pages.table_defs.emplace_hint(pages.table_defs.end(), offset, page);
  }
  return pages;
}

std::string_view decode_text(Bytes b, int version, std::string& out) {
  // Version 3: pure ASCII is returned as a view of the input with no copy; anything else is
  // decoded as Windows-1252 into `out`.
  if (version == 3) return ascii(b, 0) ? chars(b) : append_windows_1252(out, b);
  // Either byte order of the marker selects compressed text, and the two marker bytes are not part
  // of the text.
  if (b.size() >= 2 && ((b[0] == std::byte{0xFF} && b[1] == std::byte{0xFE}) ||
                        (b[0] == std::byte{0xFE} && b[1] == std::byte{0xFF}))) {
    // A compressed text of ASCII alone (no run switch) reads as it is.
    Bytes body = b.subspan(2);
    return ascii(body, 1) ? chars(body) : append_compressed(out, body);
  }
  // Anything else is plain UTF-16LE.
  return append_utf16le(out, b);
}

Value parse_type(int data_type, Bytes buffer, std::optional<std::size_t> length, int version,
                 const Properties* props) {
  // Scratch string for appended text; to_value copies out of it before it goes away.
  std::string text;
  return to_value(decode_value(data_type, buffer, length, version, props, text));
}

ValueView decode_value(int data_type, Bytes buffer, std::optional<std::size_t> length, int version,
                       const Properties* props, std::string& out) {
  switch (data_type) {
    case TYPE_INT8:  // Access's Byte: unsigned
      return static_cast<std::int64_t>(read_le(need(buffer, 1, data_type), 1));
    // Narrowed to int16 first so that the sign is extended: FF FF gives -1.
    case TYPE_INT16:
      return static_cast<std::int64_t>(
          static_cast<std::int16_t>(read_le(need(buffer, 2, data_type), 2)));
    case TYPE_INT32:
    // TYPE_COMPLEX is read the same way as a 32-bit integer.
    case TYPE_COMPLEX:
      return static_cast<std::int64_t>(
          static_cast<std::int32_t>(read_le(need(buffer, 4, data_type), 4)));
    case TYPE_MONEY:
      // The 8 bytes as a signed count of ten-thousandths, turned into text only when the column's
      // Format asks for it.
      return money_value(static_cast<std::int64_t>(read_le(need(buffer, 8, data_type), 8)), props,
                         out);
    case TYPE_FLOAT32:
      // The 32-bit float is widened to double, which is exact.
      return static_cast<double>(
          std::bit_cast<float>(static_cast<std::uint32_t>(read_le(need(buffer, 4, data_type), 4))));
    case TYPE_FLOAT64:
      return std::bit_cast<double>(read_le(need(buffer, 8, data_type), 8));
    case TYPE_DATETIME: {
      std::size_t from = out.size();
      // The date text is appended to `out`, and the view covers only that text.
      append_date(out, static_cast<std::int64_t>(read_le(need(buffer, 8, data_type), 8)));
      return std::string_view(out).substr(from);
    }
    case TYPE_BINARY:
      // A declared length is clamped to the buffer; with no length the whole buffer is the value.
      return length ? slice(buffer, 0, *length) : buffer;
    case TYPE_TEXT:
      return decode_text(buffer, version, out);
    case TYPE_OLE:
      return buffer;
    case TYPE_GUID:
      return append_guid(out, need(buffer, 16, data_type));
    case TYPE_96_bit_17_BYTES:
      // The raw bytes, at most 17 (fewer if the buffer is shorter), not formatted here.
      return slice(buffer, 0, 17);
    default:
      // Unknown types are logged at debug level and give empty text, not null.
      log().debug("parse_type - unsupported data type: {}", data_type);
      return std::string_view("");
  }
}

std::string parse_money_type(std::int64_t amount, std::string_view format) {
  // Exact for every amount below 2^53; beyond that the amount is rounded once
  // to a double first.
  auto scaled = [&](double divisor) { return static_cast<double>(amount) / divisor; };
  // Percent, general number and scientific must match the whole format, while dollar and euro
  // match as prefixes. Percent divides by 100: 12345 gives "123.45%".
  if (format == FORMAT_PERCENT) return printf_double("%.2f", scaled(100)) + "%";
  if (format.starts_with(FORMAT_DOLLAR))
    return std::string(FORMAT_DOLLAR) + group_thousands(money_cents_text(amount));
  if (format.starts_with(FORMAT_EURO))
    return std::string(FORMAT_EURO) + group_thousands(money_cents_text(amount));
  // One decimal of the amount in whole units, grouped: 12345678 gives "1,234.6".
  if (format == FORMAT_GENERAL_NUMBER) return group_thousands(printf_double("%.1f", scaled(10000)));
  if (format == FORMAT_SCIENTIFIC) return printf_double("%.2e", scaled(10000));
  if (format == FORMAT_FIXED || format == FORMAT_STANDARD)
    return group_thousands(money_cents_text(amount));
  // An unknown format gives the raw ten-thousandths digits and a warning.
  std::string digits = std::to_string(amount);
  log().warn("parse_money_type - unsupported format: {} value {} may be wrong", format, digits);
  return digits;
}

namespace {

// `n` as exactly `width` decimal digits, zeros in front; returns the end.
char* put_digits(char* p, std::uint64_t n, int width) {
  // Fills from the right, and digits beyond width are dropped; put_digits(p, 7, 2) writes "07".
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  return p + width;
}

// round(fraction * MICROS_PER_DAY) for 0 <= fraction < 1, computed exactly from
// the double's mantissa, ties to even.
std::int64_t day_fraction_micros(double fraction) {
  // Zero and negative fractions give 0.
  if (fraction <= 0) return 0;
  int exponent = 0;
  double m = std::frexp(fraction, &exponent);  // fraction = m * 2^exponent, 0.5 <= m < 1
  // m has 53 significant bits, so scaling it by 2^53 gives an exact integer.
  auto mantissa = static_cast<unsigned __int128>(std::ldexp(m, 53));
  int shift = 53 - exponent;  // fraction = mantissa / 2^shift
  // shift is at least 53 because the fraction is below 1; from 127 on the result is far below half
  // a microsecond, and the 128-bit shift would be out of range.
  if (shift >= 127) return 0;
  // The mantissa is below 2^53 and a day's microseconds below 2^37, so the product fits in 128
  // bits.
  unsigned __int128 product = mantissa * static_cast<unsigned __int128>(MICROS_PER_DAY);
  unsigned __int128 q = product >> shift;
  unsigned __int128 rem = product - (q << shift);
  unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
  // Example 0.5: mantissa 2^52, shift 53, q = 43,200,000,000 with no remainder, which is 12:00:00.
  if (rem > half || (rem == half && (q & 1))) ++q;
  return static_cast<std::int64_t>(q);
}

}  // namespace

std::string mdb_date_to_readable(std::int64_t bits) {
  std::string text;
  append_date(text, bits);
  return text;
}

void append_date(std::string& out, std::int64_t bits) {
  static constexpr std::string_view invalid = "(Invalid Date)";
  // The 8 bytes are a double counting days from 1899-12-30, with the fraction as the time of day.
  double d = std::bit_cast<double>(bits);
  // Days back to 0100-01-01 and on to the end of 9999; NaN fails both tests.
  constexpr double FIRST_DAY = -657434.0, END_DAY = 2958466.0;
  // FIRST_DAY - 1 lets a value between -657435 and -657434 through, since trunc takes it to day
  // -657434 plus a time; the exact microsecond bounds further down decide.
  if (!(d > FIRST_DAY - 1 && d < END_DAY)) {
    out += invalid;
    return;
  }
  // The whole days count from the epoch in either direction; the fraction is
  // always the time of day, so -1.25 is 1899-12-29 06:00.
  double whole = std::trunc(d);
  std::int64_t total =
      static_cast<std::int64_t>(whole) * MICROS_PER_DAY + day_fraction_micros(std::fabs(d - whole));
  // Day 0 at midnight, including fractions that round to zero microseconds, is reported as empty
  // rather than as a date.
  if (total == 0) {
    out += "(Empty Date)";
    return;
  }
  constexpr auto FIRST = static_cast<std::int64_t>(FIRST_DAY) * MICROS_PER_DAY;
  constexpr auto LAST = static_cast<std::int64_t>(END_DAY) * MICROS_PER_DAY - 1;
  // Rounding the fraction can reach the next day, so a result at exactly END_DAY is out of range.
  if (total < FIRST || total > LAST) {
    out += invalid;
    return;
  }
  std::int64_t days = total / MICROS_PER_DAY;
  std::int64_t rest = total % MICROS_PER_DAY;
  // C++ division truncates toward zero; this turns it into a floor so that rest is the time of
  // day, 0 <= rest < one day.
  if (rest < 0) {
    rest += MICROS_PER_DAY;
    --days;
  }
  std::int64_t y = 0;
  unsigned mo = 0, da = 0;
  // Days counted from 1899-12-30 are shifted to the 1970-based count that civil_from_days takes.
  civil_from_days(days_from_civil(1899, 12, 30) + days, y, mo, da);
  std::int64_t us = rest % 1'000'000;
  std::int64_t secs = rest / 1'000'000;
  // YYYY-MM-DD HH:MM:SS[.ffffff]; the year lies in 100..9999 here.
  char buf[32];
  char* p = put_digits(buf, static_cast<std::uint64_t>(y), 4);
  *p++ = '-';
  p = put_digits(p, mo, 2);
  *p++ = '-';
  p = put_digits(p, da, 2);
  *p++ = ' ';
  p = put_digits(p, static_cast<std::uint64_t>(secs / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(secs / 60 % 60), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(secs % 60), 2);
  // Fractional seconds are written only when non-zero, and then always as six digits.
  if (us != 0) {
    *p++ = '.';
    p = put_digits(p, static_cast<std::uint64_t>(us), 6);
  }
  // At most 26 characters, which fits in buf.
  out.append(buf, p);
}

std::string numeric_to_string(Bytes bytes, int scale) {
  Bytes b = need(bytes, 17, TYPE_96_bit_17_BYTES);
  // Byte 0 is the sign, and any non-zero value means negative. The next 16 bytes are four
  // little-endian 32-bit words, the first one the most significant.
  bool negative = b[0] != std::byte{0};
  unsigned __int128 magnitude = 0;
  for (int w = 0; w < 4; ++w)
    magnitude = magnitude << 32 | read_le(b.subspan(1 + 4 * static_cast<std::size_t>(w)), 4);
  char buf[48];
  char* end = buf + sizeof buf;
  char* first = end;
  // Values that fit in 64 bits use to_chars; larger ones are divided down digit by digit from the
  // end of buf, which has room for all 39 possible digits.
  if (magnitude <= UINT64_MAX) {
    first = buf;
    end = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(magnitude)).ptr;
  } else {
    do {
      *--first = static_cast<char>('0' + static_cast<int>(magnitude % 10));
      magnitude /= 10;
    } while (magnitude != 0);
  }
  std::string_view digits(first, static_cast<std::size_t>(end - first));
  std::string text;
  auto s = static_cast<std::size_t>(std::max(scale, 0));
  // A zero magnitude gives "0", with no point or padding, and with "-" in front when the sign byte
  // is set.
  if (digits == "0") {
    text = "0";
  } else {
    text.reserve(digits.size() + s + 3);
    if (negative) text += '-';
    // The point goes s digits from the right, and a negative scale counts as 0. Digits 12345 with
    // scale 2 give 123.45; digits 5 with scale 3 are padded to 0.005.
    if (digits.size() > s) {
      text.append(digits.substr(0, digits.size() - s));
      text += '.';
      text.append(digits.substr(digits.size() - s));
    } else {
      text += "0.";
      text.append(s - digits.size(), '0');
      text.append(digits);
    }
    return text;
  }
  return negative ? "-" + text : text;
}

void append_numeric(std::string& out, Bytes bytes, int scale) {
  out += numeric_to_string(bytes, scale);
}

bool valid_utf8(Bytes bytes) {
  // Strict UTF-8. The first-byte ranges and second-byte limits reject overlong forms (C0, C1, E0
  // below A0, F0 below 90), surrogates (ED above 9F) and code points above U+10FFFF (F4 above 8F,
  // F5 and up). A sequence cut off by the end fails.
  std::size_t i = 0, n = bytes.size();
  auto at = [&](std::size_t k) { return std::to_integer<unsigned>(bytes[k]); };
  while (i < n) {
    unsigned c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    if (at(i + 1) < lo || at(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
    i += len;
  }
  return true;
}

std::string get_decoded_text(Bytes bytes) {
  // Valid UTF-8 is kept byte for byte; otherwise each byte becomes the code point of the same
  // number, taking up to two bytes each.
  if (valid_utf8(bytes))
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::byte b : bytes) append_utf8(out, std::to_integer<char32_t>(b));
  return out;
}

// The owned-string form of append_windows_1252.
std::string decode_windows_1252(Bytes bytes) {
  std::string out;
  append_windows_1252(out, bytes);
  return out;
}

std::string escape_bytes(Bytes bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  // Builds b'...' text: a backslash or quote gets a backslash before it, printable ASCII stays as
  // it is, and every other byte becomes \x and two lowercase hex digits. The bytes 41 27 00 give
  // b'A\'\x00'.
  std::string out = "b'";
  for (std::byte b : bytes) {
    auto c = std::to_integer<unsigned char>(b);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '\'';
  return out;
}

}  // namespace jetcask::utils
