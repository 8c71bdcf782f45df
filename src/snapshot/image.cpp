/*
 * Writes a SQLite database file straight into memory and opens it read-only, without running
 * inserts. A table's rows go to leaf pages in rowid order 1, 2, 3, and long records continue on
 * overflow pages. end_table checks the table's CREATE statement, builds interior pages above the
 * leaves and records the root. install writes the schema table into page 1, or into a tree rooted
 * at page 1, fills the 100-byte file header and hands the buffer to sqlite3_deserialize. Each
 * table is add_row calls followed by end_table, and tables_end_ marks where the finished tables
 * end.
 */
#include "snapshot/image.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "snapshot/reader.h"

namespace quillfeed::snapshot {
namespace {

// Page-type flags for table b-tree leaf and interior pages.
constexpr std::byte LEAF_TABLE{0x0D};
constexpr std::byte INTERIOR_TABLE{0x05};
constexpr std::size_t LEAF_HEADER = 8;
// Four bytes longer than a leaf header, because the right-most child's page number sits at offset
// 8.
constexpr std::size_t INTERIOR_HEADER = 12;
constexpr std::size_t FILE_HEADER = 100;  // before page 1's own b-tree header

// Seven bits to a byte, except that a value with any of its top eight bits set takes 9 bytes.
// Examples: 127 takes 1, 128 takes 2 and 2^56 takes 9.
std::size_t varint_size(std::uint64_t v) {
  if (v >> 56) return 9;
  std::size_t n = 1;
  while (v >>= 7) ++n;
  return n;
}

// Writes the most significant group first, and every byte but the last has its high bit set. In
// the 9-byte form the last byte carries a full 8 bits. Trace for 300: the bytes are 0x82, then
// 0x2C.
std::byte* put_varint(std::byte* p, std::uint64_t v) {
  const std::size_t n = varint_size(v);
  if (n == 9) {
    p[8] = static_cast<std::byte>(v);
    v >>= 8;
    for (int i = 7; i >= 0; --i, v >>= 7) p[i] = static_cast<std::byte>((v & 0x7f) | 0x80);
    return p + 9;
  }
  for (std::size_t i = n; i-- > 0; v >>= 7)
    p[i] = static_cast<std::byte>((v & 0x7f) | (i + 1 == n ? 0 : 0x80));
  return p + n;
}

// Big-endian, the low `size` bytes of `v`.
std::byte* put_be(std::byte* p, std::uint64_t v, std::size_t size) {
  for (std::size_t i = size; i-- > 0; v >>= 8) p[i] = static_cast<std::byte>(v);
  return p + size;
}

void put2(std::byte* p, std::size_t v) { put_be(p, v, 2); }
void put4(std::byte* p, std::uint64_t v) { put_be(p, v, 4); }

// The record format's type code for an integer: the smallest width that
// holds it, with 0 and 1 stored in no bytes at all.
std::uint64_t integer_type(std::int64_t i) {
  // A negative value is measured by its complement, so -128 fits in one byte just as 127 does.
  // Examples: 0 and 1 give types 8 and 9, 200 gives type 2 and -1 gives type 1.
  const std::uint64_t u = i < 0 ? ~static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  if (u <= 127) return i == 0 || i == 1 ? 8 + static_cast<std::uint64_t>(i) : 1;
  if (u <= 32767) return 2;
  if (u <= 8388607) return 3;
  if (u <= 2147483647) return 4;
  if (u <= 140737488355327) return 5;
  return 6;
}

std::size_t type_size(std::uint64_t type) {
  // Widths of types 0 to 9. A text's type of 13 + 2n maps back to n bytes; for example "abc" has
  // type 19, which gives 3.
  static constexpr std::size_t SIZES[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
  return type < 10 ? SIZES[type] : (type - 12) / 2;
}

std::uint64_t type_of(const ValueView& value) {
  switch (value.index()) {
    case INTEGER_KIND:
      return integer_type(*std::get_if<INTEGER_KIND>(&value));
    case DOUBLE_KIND:
      // SQLite keeps no NaN: it stores null in its place.
      return std::isnan(*std::get_if<DOUBLE_KIND>(&value)) ? 0 : 7;
    case TEXT_KIND:
      return 13 + 2 * std::get_if<TEXT_KIND>(&value)->size();
    default:
      return 0;
  }
}

}  // namespace

// The sizes of one row's record and of the cell that holds it.
struct DatabaseImage::CellPlan {
  std::size_t header = 0;   // the record's header, its own length included
  std::size_t payload = 0;  // the whole record
  std::size_t local = 0;    // the part kept in the leaf
  std::size_t size = 0;     // the cell in the leaf
  bool spills() const { return local < payload; }
};

namespace {

using CellPlan = DatabaseImage::CellPlan;

// A record longer than max_local keeps only part of itself in its leaf and
// the rest on a chain of overflow pages; the amounts are the file format's.
std::size_t max_local(std::size_t page_size) { return page_size - 35; }
// For 4096-byte pages these give max_local 4061, min_local 489 and 4092 bytes per overflow page.
std::size_t min_local(std::size_t page_size) { return (page_size - 12) * 32 / 255 - 23; }
std::size_t overflow_data(std::size_t page_size) { return page_size - 4; }

CellPlan plan_cell(std::span<const ValueView> values, std::int64_t rowid, std::size_t page_size) {
  std::size_t types = 0, body = 0;
  for (const auto& value : values) {
    const std::uint64_t type = type_of(value);
    types += varint_size(type);
    body += type_size(type);
  }
  CellPlan cell;
  // The header's length counts its own varint, so it is found by iteration. Trace: type codes
  // taking 127 bytes give 128, whose varint takes 2 bytes, so 129, which is stable.
  cell.header = types + 1;
  while (types + varint_size(cell.header) != cell.header)
    cell.header = types + varint_size(cell.header);
  cell.payload = cell.header + body;
  cell.local = cell.payload;
  if (cell.payload > max_local(page_size)) {
    const std::size_t least = min_local(page_size);
    // Trace with 4096-byte pages and a payload of 5000: 489 + 4511 % 4092 = 908 bytes stay in the
    // leaf, and the other 4092 bytes fill exactly one overflow page.
    const std::size_t kept = least + (cell.payload - least) % overflow_data(page_size);
    cell.local = kept <= max_local(page_size) ? kept : least;
  }
  // The payload-length and rowid varints, the local bytes, and a four-byte first overflow page
  // number when the record spills.
  cell.size = varint_size(cell.payload) + varint_size(static_cast<std::uint64_t>(rowid)) +
              cell.local + (cell.spills() ? 4 : 0);
  // The format counts no cell as shorter than four bytes.
  cell.size = std::max<std::size_t>(cell.size, 4);
  return cell;
}

// Writes the header, then the values; the buffer must hold cell.payload bytes. The integers 0 and
// 1 write no body bytes, and neither does NaN, which is stored as null.
std::byte* put_record(std::byte* p, std::span<const ValueView> values, const CellPlan& cell) {
  p = put_varint(p, cell.header);
  for (const auto& value : values) p = put_varint(p, type_of(value));
  for (const auto& value : values) {
    switch (value.index()) {
      case INTEGER_KIND: {
        const auto i = *std::get_if<INTEGER_KIND>(&value);
        p = put_be(p, static_cast<std::uint64_t>(i), type_size(integer_type(i)));
        break;
      }
      case DOUBLE_KIND: {
        const double d = *std::get_if<DOUBLE_KIND>(&value);
        if (!std::isnan(d)) p = put_be(p, std::bit_cast<std::uint64_t>(d), 8);
        break;
      }
      case TEXT_KIND: {
        const std::string_view text = *std::get_if<TEXT_KIND>(&value);
        if (!text.empty()) std::memcpy(p, text.data(), text.size());
        p += text.size();
        break;
      }
      default:
        break;
    }
  }
  return p;
}

// The cell that points at a child page in an interior page.
std::size_t child_cell_size(std::int64_t key) {
  return 4 + varint_size(static_cast<std::uint64_t>(key));
}

// SQLite compares names without regard to the case of ASCII letters only.
std::string folded(const std::string& name) {
  // Used as the key of names_, so "Items" and "items" count as the same table.
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

DatabaseImage::DatabaseImage(std::size_t record_limit, std::size_t page_size)
    : record_limit_(record_limit), page_size_(page_size) {}

void DatabaseImage::reserve(std::size_t pages) { memory_.grow(pages * page_size_); }

std::uint32_t DatabaseImage::new_page() {
  // pages_ is the count of pages in use, and the new page is the next number after it.
  reserve(pages_ + 1);
  return static_cast<std::uint32_t>(++pages_);
}

void DatabaseImage::begin_table() {
  // The schema pages of the last install are of no use once a table follows.
  pages_ = tables_end_;
  // Also discards an unfinished table, whose pages are written over by whatever comes next.
  leaf_ = {};
  leaves_.clear();
  rows_ = 0;
}

void DatabaseImage::drop_table() { begin_table(); }

void DatabaseImage::add_row(std::span<const ValueView> values) {
  // Rowids run 1, 2, 3 within each table. The size check comes before anything is written, so a
  // rejected row leaves the table as it was.
  const std::int64_t rowid = rows_ + 1;
  const CellPlan cell = plan_cell(values, rowid, page_size_);
  if (cell.payload > record_limit_) throw SnapshotError("string or blob too big");
  write_cell(leaf_, leaves_, rowid, values, cell);
  rows_ = rowid;
}

void DatabaseImage::open_leaf(Leaf& leaf, std::vector<Child>& done) {
  // The full leaf is finished and recorded with its last rowid, which is the key its parent will
  // use.
  if (leaf.page) {
    close_leaf(leaf);
    done.push_back({leaf.page, leaf.last});
  }
  leaf = {};
  leaf.page = new_page();
  // Cell content grows down from the end of the page while the pointer array grows up from the
  // header.
  leaf.content = page_size_;
}

void DatabaseImage::write_cell(Leaf& leaf, std::vector<Child>& done, std::int64_t rowid,
                               std::span<const ValueView> values, const CellPlan& cell) {
  // Opens a new leaf when there is no leaf yet, or when the cell and its two-byte pointer would
  // not fit between the pointer array and the content.
  if (!leaf.page || leaf.content < leaf.header + LEAF_HEADER + 2 * (leaf.cells + 1) + cell.size)
    open_leaf(leaf, done);
  // Overflow pages are taken before any pointer into the image is: taking
  // them may move it.
  std::uint32_t overflow = 0;
  std::size_t overflow_pages = 0;
  if (cell.spills()) {
    const std::size_t per_page = overflow_data(page_size_);
    // Rounded up: the 4092 bytes of the example above take one page, while 4093 would take two.
    overflow_pages = (cell.payload - cell.local + per_page - 1) / per_page;
    reserve(pages_ + overflow_pages);
    overflow = static_cast<std::uint32_t>(pages_ + 1);
    pages_ += overflow_pages;
  }
  std::byte* base = page(leaf.page);
  leaf.content -= cell.size;
  put2(base + leaf.header + LEAF_HEADER + 2 * leaf.cells, leaf.content);
  ++leaf.cells;
  leaf.last = rowid;
  std::byte* p = put_varint(base + leaf.content, cell.payload);
  p = put_varint(p, static_cast<std::uint64_t>(rowid));
  if (!cell.spills()) {
    std::byte* end = put_record(p, values, cell);
    // Zeroes the padding left when a cell was raised to the four-byte minimum.
    std::fill(end, base + leaf.content + cell.size, std::byte{0});
    return;
  }
  // A spilling record is built whole in record_ and then split. The local part goes in the leaf,
  // followed by the first overflow page's number. Each overflow page then starts with the next
  // page's number, which is 0 on the last.
  record_.resize(cell.payload);
  put_record(record_.data(), values, cell);
  std::memcpy(p, record_.data(), cell.local);
  put4(p + cell.local, overflow);
  std::size_t done_bytes = cell.local;
  for (std::size_t i = 0; i < overflow_pages; ++i) {
    std::byte* o = page(overflow + static_cast<std::uint32_t>(i));
    const std::size_t n = std::min(overflow_data(page_size_), cell.payload - done_bytes);
    put4(o, i + 1 < overflow_pages ? overflow + i + 1 : 0);
    std::memcpy(o + 4, record_.data() + done_bytes, n);
    std::fill(o + 4 + n, o + page_size_, std::byte{0});
    done_bytes += n;
  }
}

// Fills the 8-byte header with no free blocks, the cell count, the content start and no fragmented
// bytes. A start of 65536 is written as 0. It then zeroes the gap between the pointers and the
// content.
void DatabaseImage::close_leaf(Leaf& leaf) {
  std::byte* base = page(leaf.page);
  std::byte* h = base + leaf.header;
  h[0] = LEAF_TABLE;
  put2(h + 1, 0);
  put2(h + 3, leaf.cells);
  put2(h + 5, leaf.content == 65536 ? 0 : leaf.content);
  h[7] = std::byte{0};
  std::fill(h + LEAF_HEADER + 2 * leaf.cells, base + leaf.content, std::byte{0});
}

// Every child but the last becomes a cell keyed by its largest rowid. The last child is stored as
// the right-most pointer, so `children` must hold at least one.
void DatabaseImage::write_interior(std::uint32_t number, std::size_t header,
                                   std::span<const Child> children) {
  std::byte* base = page(number);
  std::byte* h = base + header;
  const std::size_t cells = children.size() - 1;
  std::size_t content = page_size_;
  for (std::size_t i = 0; i < cells; ++i) {
    content -= child_cell_size(children[i].key);
    put4(base + content, children[i].page);
    put_varint(base + content + 4, static_cast<std::uint64_t>(children[i].key));
    put2(h + INTERIOR_HEADER + 2 * i, content);
  }
  h[0] = INTERIOR_TABLE;
  put2(h + 1, 0);
  put2(h + 3, cells);
  put2(h + 5, content == 65536 ? 0 : content);
  h[7] = std::byte{0};
  put4(h + 8, children.back().page);
  std::fill(h + INTERIOR_HEADER + 2 * cells, base + content, std::byte{0});
}

// Adds levels until one page holds all the children. A single child that need not go onto page 1
// is itself the root, so a one-leaf table's root is that leaf. Page 1 loses 100 bytes of room to
// the file header.
std::uint32_t DatabaseImage::build_interior(std::vector<Child> children, bool onto_page_one) {
  const auto bytes_for = [](std::span<const Child> group) {
    std::size_t bytes = INTERIOR_HEADER;
    for (std::size_t i = 0; i + 1 < group.size(); ++i) bytes += 2 + child_cell_size(group[i].key);
    return bytes;
  };
  for (;;) {
    if (children.size() == 1 && !onto_page_one) return children[0].page;
    const std::size_t room = page_size_ - (onto_page_one ? FILE_HEADER : 0);
    if (bytes_for(children) <= room) {
      const std::uint32_t number = onto_page_one ? 1 : new_page();
      write_interior(number, onto_page_one ? FILE_HEADER : 0, children);
      return number;
    }
    // A level more: as many children to a page as fit, the last of each
    // page its right-most child, and never a page with one child alone.
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < children.size();) {
      std::size_t bytes = INTERIOR_HEADER;
      while (i + 1 < children.size() && bytes + 2 + child_cell_size(children[i].key) <= page_size_)
        bytes += 2 + child_cell_size(children[i++].key);
      // Each group ends at the child that did not fit as a cell, and that child becomes the
      // group's right-most pointer.
      ends.push_back(++i);
    }
    // A last group of one child takes one child from the group before; for example, ends 300 and
    // 301 become 299 and 301.
    if (ends.size() > 1 && ends.back() - ends[ends.size() - 2] == 1) --ends[ends.size() - 2];
    std::vector<Child> parents;
    std::size_t begin = 0;
    for (std::size_t end : ends) {
      const std::uint32_t number = new_page();
      const std::span<const Child> group(children.data() + begin, end - begin);
      write_interior(number, 0, group);
      // The parent's key is the largest rowid under its right-most child.
      parents.push_back({number, group.back().key});
      begin = end;
    }
    children = std::move(parents);
  }
}

std::string DatabaseImage::create_statement(const std::string& name,
                                            const std::vector<std::string>& columns) const {
  // Lists the columns without types. The same text is stored in the schema and checked by
  // check_create.
  std::string sql = "CREATE TABLE " + quoted(name) + " (";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + quoted(columns[i]);
  return sql + ")";
}

void DatabaseImage::check_create(const std::string& sql) {
  // Opened once and kept in memory only to prepare statements. The statement is never run, and it
  // is finalised whether or not preparing succeeded.
  if (!checker_) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr);
    checker_.reset(db);
    if (rc != SQLITE_OK)
      throw SnapshotError(db ? sqlite3_errmsg(db) : "cannot open an in-memory database");
  }
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(checker_.get(), sql.c_str(), -1, &statement, nullptr);
  sqlite3_finalize(statement);
  if (rc != SQLITE_OK) throw SnapshotError(sqlite3_errmsg(checker_.get()));
}

void DatabaseImage::end_table(const std::string& name, const std::vector<std::string>& columns) {
  std::string sql = create_statement(name, columns);
  std::string key = folded(name);
  try {
    // Checks for a duplicate name (case folded) and for a statement SQLite will accept. Either
    // failure discards the table's rows and rethrows.
    if (names_.contains(key)) throw SnapshotError("table " + quoted(name) + " already exists");
    check_create(sql);
  } catch (...) {
    drop_table();
    throw;
  }
  if (!leaf_.page) open_leaf(leaf_, leaves_);  // a table without rows: one empty leaf
  close_leaf(leaf_);
  leaves_.push_back({leaf_.page, leaf_.last});
  const std::uint32_t root = build_interior(std::move(leaves_), false);
  tables_.push_back({name, std::move(sql), root});
  names_.insert(std::move(key));
  // Fixes the finished table's pages in place; the next table and the schema begin after them.
  tables_end_ = pages_;
  begin_table();
}

// Schema rows are (type, name, table name, root page, sql), with rowids 1, 2, 3 in table order. It
// first sums the cells' sizes to see whether they all fit on page 1 after the 100-byte file
// header.
void DatabaseImage::write_schema() {
  pages_ = tables_end_;  // the schema pages of an earlier install go
  reserve(pages_);
  std::vector<ValueView> row(5);
  const auto fill = [&](std::size_t i) {
    const Table& table = tables_[i];
    row = {std::string_view("table"), std::string_view(table.name), std::string_view(table.name),
           std::int64_t{table.root}, std::string_view(table.sql)};
  };
  std::size_t bytes = FILE_HEADER + LEAF_HEADER;
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    fill(i);
    bytes += 2 + plan_cell(row, static_cast<std::int64_t>(i + 1), page_size_).size;
  }
  Leaf leaf;
  std::vector<Child> leaves;
  // When they do not fit, leaf stays without a page and write_cell opens fresh pages for it.
  if (bytes <= page_size_) {
    leaf.page = 1;
    leaf.header = FILE_HEADER;
    leaf.content = page_size_;
  }
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    // A schema too long for page 1 is cut in two at least, so that page 1
    // can point at its halves.
    if (leaf.page > 1 && i == tables_.size() / 2) open_leaf(leaf, leaves);
    fill(i);
    const auto rowid = static_cast<std::int64_t>(i + 1);
    write_cell(leaf, leaves, rowid, row, plan_cell(row, rowid, page_size_));
  }
  close_leaf(leaf);
  if (leaf.page == 1) return;
  leaves.push_back({leaf.page, leaf.last});
  build_interior(std::move(leaves), true);
}

void DatabaseImage::install(sqlite3* db) {
  write_schema();
  std::byte* h = page(1);
  std::memcpy(h, "SQLite format 3", 16);
  // A page size of 65536 does not fit in two bytes, so the format writes it as 1.
  put2(h + 16, page_size_ == 65536 ? 1 : page_size_);
  // Sets file format versions 1 and 1 and no reserved bytes per page; 64, 32 and 32 are the
  // payload fractions the format requires.
  h[18] = h[19] = std::byte{1};
  h[20] = std::byte{0};
  h[21] = std::byte{64};
  h[22] = h[23] = std::byte{32};
  put4(h + 24, 1);  // change counter
  put4(h + 28, pages_);
  std::fill(h + 32, h + 40, std::byte{0});  // no free pages
  put4(h + 40, 1);                          // schema cookie
  put4(h + 44, 4);                          // schema format
  std::fill(h + 48, h + 56, std::byte{0});
  put4(h + 56, 1);  // UTF-8
  std::fill(h + 60, h + 92, std::byte{0});
  put4(h + 92, 1);  // the page count above is valid for change 1
  put4(h + 96, SQLITE_VERSION_NUMBER);
  // The database size is the pages in use. memory_.size() may be larger and is passed as the
  // buffer's capacity. Without SQLITE_DESERIALIZE_FREEONCLOSE the image keeps owning memory_, so
  // the image must outlive the connection's use of it.
  const auto size = static_cast<sqlite3_int64>(pages_ * page_size_);
  if (sqlite3_deserialize(db, "main", reinterpret_cast<unsigned char*>(memory_.data()), size,
                          static_cast<sqlite3_int64>(memory_.size()),
                          SQLITE_DESERIALIZE_READONLY) != SQLITE_OK)
    throw SnapshotError(sqlite3_errmsg(db));
  // Pages read where they lie in the image, not copied into a cache first.
  sqlite3_int64 mapped = size;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_MMAP_SIZE, &mapped);
}

}  // namespace quillfeed::snapshot
