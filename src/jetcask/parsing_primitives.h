// The byte structures of a Jet file: file header, table-definition pages,
// data pages and the metadata at the end of a row. Every decoder reads from
// the first byte of the view it is given, reads nothing outside it, and
// throws FormatError when the view ends before the structure does or a
// magic does not match. Decoded records that keep a Bytes view refer to the
// caller's buffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jetcask/types.h"

namespace jetcask {

inline constexpr std::size_t PAGE_SIZE_V3 = 2048;
inline constexpr std::size_t PAGE_SIZE_V4 = 4096;

inline constexpr std::uint32_t VERSION_3 = 0;
inline constexpr std::uint32_t VERSION_4 = 1;
inline constexpr std::uint32_t VERSION_5 = 2;
inline constexpr std::uint32_t VERSION_2010 = 3;
// Version code -> version number.
inline constexpr std::array<std::pair<std::uint32_t, int>, 4> ALL_VERSIONS{
    {{VERSION_3, 3}, {VERSION_4, 4}, {VERSION_5, 5}, {VERSION_2010, 2010}}};
inline constexpr std::array<std::uint32_t, 3> NEW_VERSIONS{VERSION_4, VERSION_5, VERSION_2010};

inline constexpr std::array<std::byte, 2> DATA_PAGE_MAGIC{std::byte{0x01}, std::byte{0x01}};
inline constexpr std::array<std::byte, 2> TABLE_PAGE_MAGIC{std::byte{0x02}, std::byte{0x01}};

// The version-3 form for version 3, the other form for every other version.
template <class T>
constexpr T version_specific(int version, T v3, T v4) {
  return version == 3 ? v3 : v4;
}

// Throws the FormatError of a structure that needs `want` bytes more than the
// `have` left.
[[noreturn]] void short_buffer(std::size_t want, std::size_t have);

// Sequential little-endian reads over one view, each checked against its end.
// Inline: every row reads its counts and offsets with it.
class Reader {
 public:
  explicit Reader(Bytes buffer, std::size_t position = 0) : buffer_(buffer), pos_(position) {}

  std::uint8_t u8() { return std::to_integer<std::uint8_t>(bytes(1)[0]); }
  std::uint16_t u16() {
    Bytes b = bytes(2);
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[0]) |
                                      std::to_integer<unsigned>(b[1]) << 8);
  }
  std::uint32_t u32() {
    Bytes b = bytes(4);
    return std::to_integer<std::uint32_t>(b[0]) | std::to_integer<std::uint32_t>(b[1]) << 8 |
           std::to_integer<std::uint32_t>(b[2]) << 16 | std::to_integer<std::uint32_t>(b[3]) << 24;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  Bytes bytes(std::size_t n) {
    if (n > remaining()) short_buffer(n, remaining());
    Bytes out = buffer_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) { bytes(n); }

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return buffer_.size() - pos_; }

 private:
  Bytes buffer_;
  std::size_t pos_;
};

// The bytes from `start` to `end` of a buffer, both clamped to the buffer.
inline Bytes slice(Bytes buffer, std::size_t start, std::size_t end) {
  end = std::min(end, buffer.size());
  if (start >= end) return {};
  return buffer.subspan(start, end - start);
}
inline Bytes slice_from(Bytes buffer, std::size_t start) {
  return slice(buffer, start, buffer.size());
}

// UTF-16LE text of a name; FormatError when it does not decode. Trailing
// zero characters are kept. Jet 3 names are single-byte Windows-1252 text.
std::string decode_utf16le_strict(Bytes raw);

// ACCESSHEADER
struct AccessHeader {
  std::string jet_string;
  std::uint32_t jet_version = 0;
};
AccessHeader parse_access_header(Bytes buffer);

// TDEF_HEADER
inline constexpr std::size_t TDEF_HEADER_END = 8;
struct TdefHeader {
  std::uint16_t tdef_ver = 0;
  std::uint32_t next_page_ptr = 0;
};
TdefHeader parse_tdef_header(Bytes buffer);

struct ColumnRecord {
  std::uint8_t type = 0;
  std::uint32_t ver4_unknown_3 = 0;
  std::uint16_t column_id = 0;
  std::uint16_t variable_column_number = 0;
  std::uint16_t column_index = 0;
  std::array<std::byte, 6> various{};       // raw; 4 bytes used in version 4+
  std::optional<std::uint8_t> prec, scale;  // type 16 only
  // Flag bits as named from the first byte's top bit down: `hyperlink` is
  // 0x8000, `fixed_length` 0x0100, `compressed_unicode` 0x0001.
  std::uint16_t column_flags = 0;
  std::uint32_t ver4_unknown_4 = 0;
  std::uint16_t fixed_offset = 0;
  std::uint16_t length = 0;

  bool fixed_length() const { return column_flags & 0x0100; }
};

struct RealIndex {
  std::uint32_t unk1 = 0, index_row_count = 0, ver4_always_zero = 0;
};

struct IndexColumn {
  std::uint16_t col_id = 0;
  std::uint8_t idx_flags = 0;
};
inline constexpr std::uint16_t EMPTY_INDEX_COLUMN = 0xFFFF;

struct RealIndex2 {
  std::uint32_t unknown_b1 = 0;
  std::array<IndexColumn, 10> unk_struct{};
  std::uint32_t runk = 0, first_index_page = 0;
  std::uint8_t flags = 0;
};

struct LogicalIndex {
  std::uint32_t unknown_c1 = 0, idx_num = 0, idx_col_num = 0;
  std::uint8_t rel_tbl_type = 0;
  std::int32_t rel_idx_num = 0;
  std::uint32_t rel_tbl_page = 0;
  std::uint8_t cascade_ups = 0, cascade_dels = 0, idx_type = 0;
  std::uint32_t unknown_c2 = 0;
};

// The six arrays of a definition body.
struct TableData {
  std::vector<RealIndex> real_index;
  std::vector<ColumnRecord> column;
  std::vector<std::string> column_names;
  std::vector<RealIndex2> real_index_2;
  std::vector<LogicalIndex> all_indexes;
  std::vector<std::string> index_names;
};

// The table head, with the body's arrays attached once decoded.
struct TableHead : TableData {
  TdefHeader tdef_header;
  std::uint32_t table_definition_length = 0, ver4_unknown = 0, number_of_rows = 0, autonumber = 0,
                autonumber_increment = 0, complex_autonumber = 0, ver4_unknown_1 = 0,
                ver4_unknown_2 = 0;
  std::uint8_t table_type_flags = 0;
  std::uint16_t next_column_id = 0, variable_columns = 0, column_count = 0;
  std::uint32_t index_count = 0, real_index_count = 0, row_page_map = 0, free_space_page_map = 0;
  std::size_t tdef_header_end = 0;
};
TableHead parse_table_head(Bytes buffer, int version = 3);
TableData parse_table_data(Bytes buffer, std::uint32_t index_count, std::uint32_t real_index_count,
                           std::uint16_t column_count, int version = 3);

struct DataPageHeader {
  std::uint16_t data_free_space = 0;
  std::uint32_t owner = 0, ver4_unknown_dat1 = 0;
  std::uint16_t record_count = 0;
  Bytes record_offsets;  // record_count little-endian u16 entries

  std::uint16_t record_offset(std::size_t slot) const {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(record_offsets[2 * slot]) |
                                      std::to_integer<unsigned>(record_offsets[2 * slot + 1]) << 8);
  }
};
DataPageHeader parse_data_page_header(Bytes buffer, int version = 3);

// Row metadata, read backwards from the end of `buffer` (a row with its null
// mask already cut off), starting `skip` bytes before that end. Offsets and
// jump-table entries stay views into the row.
struct RowMetadata {
  std::uint16_t variable_length_field_count = 0;
  std::uint16_t var_len_count = 0;
  std::size_t offset_count = 0;
  std::size_t jump_count = 0;
  Bytes jump_table;  // entry k is the k-th byte read backwards
  Bytes offsets;     // entry i is the i-th u8 or u16 read backwards
  int width = 2;     // bytes per offset entry

  std::uint16_t offset(std::size_t i) const {
    if (width == 1) return std::to_integer<std::uint8_t>(offsets[offsets.size() - 1 - i]);
    std::size_t at = offsets.size() - 2 * (i + 1);
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(offsets[at]) |
                                      std::to_integer<unsigned>(offsets[at + 1]) << 8);
  }
  std::uint8_t jump(std::size_t k) const {
    return std::to_integer<std::uint8_t>(jump_table[jump_table.size() - 1 - k]);
  }
};
RowMetadata parse_relative_object_metadata_struct(Bytes buffer,
                                                  std::size_t variable_jump_tables_cnt,
                                                  int version = 3, std::size_t skip = 0);

}  // namespace jetcask
