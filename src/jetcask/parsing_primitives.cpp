/*
 * Decodes the fixed byte layouts of a Jet file: the file header, table-definition pages and their
 * body arrays, data page headers and the metadata at the end of a row. Each decoder walks one byte
 * view with a Reader, which throws FormatError through short_buffer as soon as a field would run
 * past the end. Version 3 differs from later versions only in field widths and extra fields,
 * chosen by each decoder's `version` argument. Names are decoded and stripped of trailing NULs as
 * they are read. parse_table_data reads from the first byte of its view, so it must be given the
 * body that follows the head, not the whole page.
 */
#include "jetcask/parsing_primitives.h"

#include <algorithm>

#include "jetcask/utils.h"

namespace jetcask {
namespace {

// Reads exactly as many bytes as the magic has, so a buffer too short for it fails in Reader with
// the short-buffer message before any comparison is made.
void expect_magic(Reader& r, std::span<const std::byte> magic, const char* what) {
  Bytes got = r.bytes(magic.size());
  if (!std::equal(got.begin(), got.end(), magic.begin()))
    throw FormatError(std::string("magic of ") + what + " does not match");
}

}  // namespace

std::string decode_utf16le_strict(Bytes raw) {
  // An odd byte count cannot hold whole 16-bit units; an empty input passes and gives an empty
  // string.
  if (raw.size() % 2 != 0) throw FormatError("name is not valid UTF-16");
  std::string out;
  out.reserve(raw.size());
  auto unit = [&](std::size_t i) {
    return std::to_integer<unsigned>(raw[i]) | std::to_integer<unsigned>(raw[i + 1]) << 8;
  };
  for (std::size_t i = 0; i < raw.size(); i += 2) {
    char32_t c = unit(i);
    // A high surrogate needs a low one right after it, and i + 3 >= size means fewer than four
    // bytes remain from i. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 >= raw.size()) throw FormatError("name is not valid UTF-16");
      unsigned low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) throw FormatError("name is not valid UTF-16");
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      // Steps over the low unit; the loop's own += 2 then moves past it.
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // A low surrogate with no high one before it is rejected, not dropped.
      throw FormatError("name is not valid UTF-16");
    }
    utils::append_utf8(out, c);
  }
  return out;
}

namespace {

// Runs after decoding, so a UTF-16 padding unit 00 00 has already become a '\0' char here.
std::string strip_trailing_nuls(std::string s) {
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string read_name(Reader& r, int version) {
  // The length prefix is one byte in version 3 and a little-endian u16 otherwise, and it counts
  // bytes, not characters.
  std::size_t n = version == 3 ? r.u8() : r.u16();
  Bytes raw = r.bytes(n);
  if (version == 3) return strip_trailing_nuls(utils::decode_windows_1252(raw));
  return strip_trailing_nuls(decode_utf16le_strict(raw));
}

// Field order is fixed; version 4 and later add a u32 after the type and another after the flags,
// and use 4 rather than 6 bytes for the type-specific area.
ColumnRecord read_column(Reader& r, int version) {
  ColumnRecord c;
  c.type = r.u8();
  if (version != 3) c.ver4_unknown_3 = r.u32();
  c.column_id = r.u16();
  c.variable_column_number = r.u16();
  c.column_index = r.u16();
  Bytes various = r.bytes(version_specific<std::size_t>(version, 6, 4));
  // In version 4 the last two bytes of the array stay zero.
  std::copy(various.begin(), various.end(), c.various.begin());
  // Only the 17-byte numeric type takes precision and scale from the first two bytes; for every
  // other type both stay empty.
  if (c.type == utils::TYPE_96_bit_17_BYTES) {
    c.prec = std::to_integer<std::uint8_t>(various[0]);
    c.scale = std::to_integer<std::uint8_t>(various[1]);
  }
  if (version == 3) {
    // Version 3 has a single flag byte, placed in the high byte so the same masks serve both
    // versions; of the two version-4 bytes the first is the high byte too.
    c.column_flags = static_cast<std::uint16_t>(r.u8() << 8);
  } else {
    std::uint8_t first = r.u8();
    c.column_flags = static_cast<std::uint16_t>(first << 8 | r.u8());
    c.ver4_unknown_4 = r.u32();
  }
  c.fixed_offset = r.u16();
  c.length = r.u16();
  return c;
}

}  // namespace

void short_buffer(std::size_t want, std::size_t have) {
  throw FormatError("structure runs past the end of its bytes: needs " + std::to_string(want) +
                    " more, " + std::to_string(have) + " left");
}

// Layout: four magic bytes, NUL-terminated header text, one u32 version, then 126 bytes that must
// exist but are ignored.
AccessHeader parse_access_header(Bytes buffer) {
  static constexpr std::array<std::byte, 4> magic{std::byte{0}, std::byte{1}, std::byte{0},
                                                  std::byte{0}};
  Reader r(buffer);
  expect_magic(r, magic, "the file header");
  AccessHeader h;
  Bytes rest = slice_from(buffer, 4);
  // Searches from offset 4, after the magic; a missing terminator throws instead of taking the
  // rest of the buffer as text.
  auto zero = std::find(rest.begin(), rest.end(), std::byte{0});
  if (zero == rest.end()) throw FormatError("file header text has no end");
  Bytes text = r.bytes(static_cast<std::size_t>(zero - rest.begin()));
  r.skip(1);
  h.jet_string = utils::get_decoded_text(text);
  h.jet_version = r.u32();
  r.skip(126);
  return h;
}

TdefHeader parse_tdef_header(Bytes buffer) {
  Reader r(buffer);
  expect_magic(r, TABLE_PAGE_MAGIC, "a table-definition page");
  TdefHeader h;
  h.tdef_ver = r.u16();
  h.next_page_ptr = r.u32();
  return h;
}

TableHead parse_table_head(Bytes buffer, int version) {
  TableHead h;
  // Checks the 8-byte page header again, then continues from where it ends.
  h.tdef_header = parse_tdef_header(buffer);
  Reader r(buffer, TDEF_HEADER_END);
  h.table_definition_length = r.u32();
  if (version != 3) h.ver4_unknown = r.u32();
  h.number_of_rows = r.u32();
  h.autonumber = r.u32();
  if (version != 3) {
    h.autonumber_increment = r.u32();
    h.complex_autonumber = r.u32();
    h.ver4_unknown_1 = r.u32();
    h.ver4_unknown_2 = r.u32();
  }
  h.table_type_flags = r.u8();
  h.next_column_id = r.u16();
  h.variable_columns = r.u16();
  h.column_count = r.u16();
  h.index_count = r.u32();
  h.real_index_count = r.u32();
  h.row_page_map = r.u32();
  h.free_space_page_map = r.u32();
  // Records where the head ended within this buffer.
  h.tdef_header_end = r.position();
  return h;
}

TableData parse_table_data(Bytes buffer, std::uint32_t index_count, std::uint32_t real_index_count,
                           std::uint16_t column_count, int version) {
  // Counts come from the file; records are decoded one by one (no reserve)
  // so that a huge count fails at the end of the bytes instead of allocating.
  TableData d;
  // The arrays follow one another in exactly this order with no gaps, so any miscounted record
  // shifts every later field.
  Reader r(buffer);
  for (std::uint32_t i = 0; i < real_index_count; ++i) {
    RealIndex x;
    x.unk1 = r.u32();
    x.index_row_count = r.u32();
    // Each entry is 8 bytes in version 3 and 12 otherwise.
    if (version != 3) x.ver4_always_zero = r.u32();
    d.real_index.push_back(x);
  }
  for (std::uint16_t i = 0; i < column_count; ++i) d.column.push_back(read_column(r, version));
  for (std::uint16_t i = 0; i < column_count; ++i) d.column_names.push_back(read_name(r, version));
  // Each record holds ten 3-byte (column id, flags) pairs: 39 bytes in version 3, and 52 in later
  // versions, which add a leading u32 and 9 skipped bytes.
  for (std::uint32_t i = 0; i < real_index_count; ++i) {
    RealIndex2 x;
    if (version != 3) x.unknown_b1 = r.u32();
    for (auto& e : x.unk_struct) {
      e.col_id = r.u16();
      e.idx_flags = r.u8();
    }
    x.runk = r.u32();
    x.first_index_page = r.u32();
    x.flags = r.u8();
    if (version != 3) r.skip(9);
    d.real_index_2.push_back(x);
  }
  // Logical index records are 20 bytes in version 3 and 28 otherwise.
  for (std::uint32_t i = 0; i < index_count; ++i) {
    LogicalIndex x;
    if (version != 3) x.unknown_c1 = r.u32();
    x.idx_num = r.u32();
    x.idx_col_num = r.u32();
    x.rel_tbl_type = r.u8();
    // Signed, unlike the fields around it.
    x.rel_idx_num = r.i32();
    x.rel_tbl_page = r.u32();
    x.cascade_ups = r.u8();
    x.cascade_dels = r.u8();
    x.idx_type = r.u8();
    if (version != 3) x.unknown_c2 = r.u32();
    d.all_indexes.push_back(x);
  }
  for (std::uint32_t i = 0; i < index_count; ++i) d.index_names.push_back(read_name(r, version));
  return d;
}

DataPageHeader parse_data_page_header(Bytes buffer, int version) {
  Reader r(buffer);
  expect_magic(r, DATA_PAGE_MAGIC, "a data page");
  DataPageHeader h;
  h.data_free_space = r.u16();
  h.owner = r.u32();
  if (version != 3) h.ver4_unknown_dat1 = r.u32();
  h.record_count = r.u16();
  // A view of 2 * record_count bytes; a count larger than the rest of the page throws here.
  h.record_offsets = r.bytes(2 * std::size_t{h.record_count});
  return h;
}

RowMetadata parse_relative_object_metadata_struct(Bytes buffer,
                                                  std::size_t variable_jump_tables_cnt, int version,
                                                  std::size_t skip) {
  // Backwards reading: `at` is where the reading stands; each field ends there.
  if (skip > buffer.size()) short_buffer(skip, buffer.size());
  // A skip larger than the buffer has already thrown, so this subtraction cannot wrap.
  std::size_t at = buffer.size() - skip;
  auto take = [&](std::size_t n) -> Bytes {
    // Fields are taken from the end toward the start, each call moving `at` down by n, so a
    // shortage throws instead of going below zero.
    if (n > at) short_buffer(n, at);
    at -= n;
    return buffer.subspan(at, n);
  };
  auto read_u = [&](int width) -> std::uint16_t {
    Bytes b = take(static_cast<std::size_t>(width));
    if (width == 1) return std::to_integer<std::uint8_t>(b[0]);
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(b[0]) |
                                      std::to_integer<unsigned>(b[1]) << 8);
  };
  RowMetadata m;
  // Counts and offsets are one byte wide in version 3 and two bytes otherwise.
  m.width = version_specific(version, 1, 2);
  m.variable_length_field_count = read_u(m.width);
  if (version == 3) {
    // Only version 3 has the jump table, of the caller's count of bytes, between the field count
    // and the offsets.
    m.jump_count = variable_jump_tables_cnt;
    m.jump_table = take(variable_jump_tables_cnt);
    m.offset_count = m.variable_length_field_count;
  } else {
    // Later versions take only the low byte of the count as the number of offsets.
    m.offset_count = m.variable_length_field_count & 0xFF;
  }
  // Version 3, a 20-byte row, skip 0, one jump byte and a count of 3 at byte 19: jump byte 18,
  // offsets bytes 15..17 (offset(0) is byte 17), var_len_count byte 14.
  m.offsets = take(m.offset_count * static_cast<std::size_t>(m.width));
  m.var_len_count = read_u(m.width);
  return m;
}

}  // namespace jetcask
