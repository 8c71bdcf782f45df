// Edge cases on byte fixtures built here: row slots, null masks, Jet 3 jump
// tables, overflow rows, long values, definition chains, property blobs and
// the value decoders.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

#include "jetcask/jetcask.h"
#include "jetcask/utils.h"

namespace {

using jetcask::Bytes;
using jetcask::ByteString;
using jetcask::Value;
namespace utils = jetcask::utils;

// ---------------------------------------------------------------------------
// Builders

void put(ByteString& b, std::size_t at, std::uint64_t v, int n) {
  // Grows b when needed and writes v little-endian over n bytes at `at`, overwriting what was
  // there; put(b, 0, 0x0102, 2) writes 02 then 01.
  if (b.size() < at + static_cast<std::size_t>(n)) b.resize(at + static_cast<std::size_t>(n));
  // Bytes past the eighth are zero: a wide field holding a 64-bit value.
  for (int i = 0; i < n; ++i)
    b[at + static_cast<std::size_t>(i)] = std::byte(i < 8 ? v >> (8 * i) & 0xFF : 0);
}
// Appends, because put grows the buffer to fit.
void add(ByteString& b, std::uint64_t v, int n) { put(b, b.size(), v, n); }
void add(ByteString& b, const ByteString& more) { b.insert(b.end(), more.begin(), more.end()); }
// Copies each char as one byte, with no change of encoding.
ByteString bytes(const std::string& s) {
  ByteString b;
  for (char c : s) b.push_back(std::byte(static_cast<unsigned char>(c)));
  return b;
}
// Literals keep their embedded zero bytes.
template <std::size_t N>
ByteString bytes(const char (&s)[N]) {
  // N - 1 drops only the terminator, so bytes("MR2\0") gives four bytes.
  return bytes(std::string(s, N - 1));
}
// le(1, 1) is the one-byte null mask with only the first column's bit set, used by many rows
// below.
ByteString le(std::uint64_t v, int n) {
  ByteString b;
  add(b, v, n);
  return b;
}

// One column of a fixture table definition; table() writes each field into the descriptor bytes.
struct Col {
  std::uint8_t type;
  std::uint16_t id;
  std::uint16_t index;
  std::string name;
  bool fixed = false;
  std::uint16_t fixed_offset = 0;
  std::uint16_t var_number = 0;
  std::uint16_t length = 0;
  std::uint8_t scale = 0;
};

// A blank Jet file of `pages` pages, 2048 bytes each for version 3 and 4096 otherwise; page n
// starts at n * page_size.
struct Fixture {
  int version;
  std::size_t page_size;
  ByteString file;

  explicit Fixture(int v, std::size_t pages = 8)
      : version(v), page_size(v == 3 ? 2048 : 4096), file(pages * page_size) {}
  std::size_t at(std::size_t page) const { return page * page_size; }

  // A table definition on `page`; `next` chains a further definition page.
  void table(std::size_t page, const std::vector<Col>& cols, std::uint16_t variable_columns,
             std::uint32_t next = 0) {
    // Header: the definition page's magic, the next definition page, and zeros padded to the
    // version's header length. Then come the variable and total column counts, the index counts
    // and the column descriptors. The names follow all the descriptors: a one-byte length and raw
    // bytes in Jet 3, or a byte length and two bytes per char otherwise.
    ByteString d;
    add(d, 0x0102, 2);
    add(d, 0, 2);
    add(d, next, 4);
    d.resize(version == 3 ? 23 : 43);
    add(d, variable_columns, 2);
    add(d, cols.size(), 2);
    add(d, 0, 4);  // logical indexes
    add(d, 0, 4);  // physical indexes
    add(d, 0, 8);
    for (const Col& c : cols) {
      add(d, c.type, 1);
      if (version != 3) add(d, 0, 4);
      add(d, c.id, 2);
      add(d, c.var_number, 2);
      add(d, c.index, 2);
      ByteString various(version == 3 ? 6 : 4);
      // Only the 17-byte numeric type carries a scale, in the second byte of this area.
      if (c.type == utils::TYPE_96_bit_17_BYTES) various[1] = std::byte{c.scale};
      add(d, various);
      add(d, c.fixed ? 0x01 : 0x00, 1);
      if (version != 3) {
        add(d, 0, 1);
        add(d, 0, 4);
      }
      add(d, c.fixed_offset, 2);
      add(d, c.length, 2);
    }
    for (const Col& c : cols) {
      if (version == 3) {
        add(d, c.name.size(), 1);
        add(d, bytes(c.name));
      } else {
        add(d, c.name.size() * 2, 2);
        for (char ch : c.name) add(d, static_cast<unsigned char>(ch), 2);
      }
    }
    // The definition overwrites the start of the page and must fit in one page, since nothing
    // splits it.
    std::copy(d.begin(), d.end(), file.begin() + static_cast<std::ptrdiff_t>(at(page)));
  }

  // A data page of `owner` whose slot entries are given; `place` writes
  // bytes at an offset of the page.
  void data_page(std::size_t page, std::uint32_t owner, const std::vector<std::uint16_t>& entries) {
    // Data page header: magic, owner definition page, four more zero bytes outside Jet 3, the slot
    // count, then each slot entry exactly as given, flag bits included.
    ByteString h;
    add(h, 0x0101, 2);
    add(h, 0, 2);
    add(h, owner, 4);
    if (version != 3) add(h, 0, 4);
    add(h, entries.size(), 2);
    for (auto e : entries) add(h, e, 2);
    std::copy(h.begin(), h.end(), file.begin() + static_cast<std::ptrdiff_t>(at(page)));
  }
  void place(std::size_t page, std::size_t offset, const ByteString& b) {
    std::copy(b.begin(), b.end(), file.begin() + static_cast<std::ptrdiff_t>(at(page) + offset));
  }
  // Places rows from the end of the page down; returns their offsets.
  std::vector<std::uint16_t> stack(std::size_t page, const std::vector<ByteString>& rows) {
    // Places rows from the end of the page downward; on a 4096-byte page, rows of 10 and 6 bytes
    // land at 4086 and 4080, and those offsets come back in row order, ready for data_page.
    std::vector<std::uint16_t> offsets;
    std::size_t end = page_size;
    for (const auto& r : rows) {
      end -= r.size();
      place(page, end, r);
      offsets.push_back(static_cast<std::uint16_t>(end));
    }
    return offsets;
  }

  // A row: column count, fixed area, variable values, metadata, mask.
  ByteString row(std::size_t columns, const ByteString& fixed, const std::vector<ByteString>& vars,
                 const ByteString& mask, const ByteString& jumps = {}) const {
    // Counts and offsets are one byte in Jet 3 and two otherwise. For a Jet 4 row(1, {}, {"ab"},
    // mask), the bytes are: count 1 at 0, "ab" at 2, end offset 4, start offset 2, any jump bytes,
    // variable count 1, then the mask. Start offsets are written in reverse column order.
    int w = version == 3 ? 1 : 2;
    ByteString r;
    add(r, columns, w);
    add(r, fixed);
    std::vector<std::size_t> offsets;
    for (const auto& v : vars) {
      offsets.push_back(r.size());
      add(r, v);
    }
    if (!vars.empty()) {
      add(r, r.size(), w);
      for (auto it = offsets.rbegin(); it != offsets.rend(); ++it) add(r, *it, w);
      add(r, jumps);
      add(r, vars.size(), w);
    }
    add(r, mask);
    return r;
  }

  jetcask::Table parse(std::size_t def_page) { return table_at(def_page).parse(); }

  // Categorises all pages, then gives the table the definition at def_page and every data page
  // whose owner field, four bytes in, names def_page, in the map's offset order. pages is a
  // member, so its maps live as long as the fixture.
  jetcask::AccessTable table_at(std::size_t def_page) {
    pages = utils::categorize_pages(file, page_size);
    jetcask::TableObj obj;
    obj.value = pages.table_defs.at(at(def_page));
    obj.offset = at(def_page);
    for (const auto& [offset, page] : pages.data_pages)
      if (jetcask::Reader(page, 4).u32() == def_page) obj.linked_pages.push_back(page);
    return jetcask::AccessTable(obj, version, page_size, pages.data_pages, pages.table_defs);
  }

  utils::Pages pages;
};

// Log lines of both loggers, captured for one test.
class Logged : public ::testing::Test {
 protected:
  // Adds one ostream sink to both library loggers at debug level, printing the level name and then
  // the message, so that logged() can match lines such as "warning ...". TearDown clears every
  // sink of both loggers and restores the info level.
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    sink_->set_pattern("%l %v");
    for (auto l : {jetcask::logger(), utils::logger()}) {
      l->sinks().push_back(sink_);
      l->set_level(spdlog::level::debug);
    }
  }
  void TearDown() override {
    for (auto l : {jetcask::logger(), utils::logger()}) {
      l->sinks().clear();
      l->set_level(spdlog::level::info);
    }
  }
  bool logged(const std::string& line) const {
    // The leading newline means a match must start a line and end with a newline, so a line that
    // only ends with the text does not count.
    return ("\n" + lines_.str()).find("\n" + line + "\n") != std::string::npos;
  }
  std::string log() const { return lines_.str(); }

  std::ostringstream lines_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::vector<Value> column(const jetcask::Table& t, const std::string& name) {
  // A missing column gives an empty vector, so the comparison fails instead of dereferencing null.
  const auto* c = t.find(name);
  return c ? *c : std::vector<Value>{};
}
Value text(const char* s) { return std::string(s); }
Value integer(std::int64_t i) { return i; }
Value raw(const ByteString& b) { return b; }

// One fixed 4-byte integer column "n".
const std::vector<Col> INT_TABLE{{utils::TYPE_INT32, 0, 0, "n", true, 0}};

ByteString int_row(const Fixture& f, std::int32_t v) {
  // Count 1, the value as four fixed bytes, and a mask with bit 0 set.
  return f.row(1, le(static_cast<std::uint32_t>(v), 4), {}, le(1, 1));
}

// ---------------------------------------------------------------------------
// Row slots

TEST_F(Logged, RowSlotsFollowDeletedAndLiveBoundaries) {
  Fixture f(4);
  f.table(1, INT_TABLE, 0);
  // slot 0 at the page end, slot 1 deleted at 0xE00, slot 2 ends at 0xE00.
  auto r0 = int_row(f, 10), r2 = int_row(f, 12);
  f.place(2, 0x1000 - r0.size(), r0);
  f.place(2, 0xE00 - r2.size(), r2);
  f.data_page(2, 1,
              {static_cast<std::uint16_t>(0x1000 - r0.size()), 0x8E00,
               static_cast<std::uint16_t>(0xE00 - r2.size())});
  // A live row after a deleted entry whose masked offset is 0 runs to the
  // page end; a row no longer than its null mask is left out.
  auto r3 = int_row(f, 13);
  f.place(3, 0x1000 - r3.size(), r3);
  f.place(3, 0x700, le(0x01, 1));
  // Slot 0 is deleted with masked offset 0, so slot 1's row runs to the page end. Slot 2 is
  // deleted at 0x701, which leaves slot 3 at 0x700 as a single byte; that row is left out and the
  // column-count error is logged.
  f.data_page(3, 1, {0x8000, static_cast<std::uint16_t>(0x1000 - r3.size()), 0x8701, 0x700});
  jetcask::Table t = f.parse(1);
  EXPECT_EQ(column(t, "n"), (std::vector<Value>{integer(10), integer(12), integer(13)}));
  EXPECT_TRUE(logged("error Failed to parse null table column count 0")) << log();
}

TEST_F(Logged, OverflowRowsAreReadAtTheirPointerSlot) {
  Fixture f(4);
  f.table(1, INT_TABLE, 0);
  auto moved = int_row(f, 2);
  auto offs = f.stack(3, {moved});
  f.data_page(3, 1, {static_cast<std::uint16_t>(0x8000 | offs[0])});
  auto r1 = int_row(f, 1), r3 = int_row(f, 3);
  auto rows = f.stack(2, {r1});
  // Below row 1 sit two four-byte pointers, each the page shifted left 8 bits with the record
  // number in the low byte, here page 3 record 0 and page 7 record 0. Slots flagged 0x4000 point
  // at them; 7 << 8 is 1792, the number in the expected warning.
  std::uint16_t pointer_at = static_cast<std::uint16_t>(rows[0] - 4);
  f.place(2, pointer_at, le(3 << 8 | 0, 4));
  std::uint16_t pointer2_at = pointer_at - 4;
  f.place(2, pointer2_at, le(7 << 8 | 0, 4));  // page 7 holds no data page
  auto r3_at = static_cast<std::uint16_t>(pointer2_at - r3.size());
  f.place(2, r3_at, r3);
  f.data_page(2, 1,
              {rows[0], static_cast<std::uint16_t>(0x4000 | pointer_at),
               static_cast<std::uint16_t>(0x4000 | pointer2_at), r3_at});
  jetcask::Table t = f.parse(1);
  // Slot 1 yields the moved row from page 3, slot 2's pointer yields nothing, and the row in slot
  // 3 still comes third.
  EXPECT_EQ(column(t, "n"), (std::vector<Value>{integer(1), integer(2), integer(3)}));
  EXPECT_TRUE(logged("warning Could not find overflow record data page overflow pointer: 1792"))
      << log();
}

// Rows left out go to the reporter with their page and slot, never also to
// the sink.
TEST(Damage, RowsLeftOutAreReportedWithTheirPlace) {
  Fixture f(4);
  f.table(1, INT_TABLE, 0);
  auto r0 = int_row(f, 10);
  f.place(2, 0x1000 - r0.size(), r0);
  f.place(2, 0x700, le(0x01, 1));        // a row no longer than its null mask
  f.place(2, 0x6F0, le(7 << 8 | 0, 4));  // moved to page 7, which holds no data page
  // A deleted entry ends the short row at 0x701.
  f.data_page(2, 1, {static_cast<std::uint16_t>(0x1000 - r0.size()), 0x8701, 0x700, 0x46F0});
  struct Places : jetcask::ValueSink {
    void begin_row(std::size_t page, std::size_t slot) override { read.push_back({page, slot}); }
    void row(std::span<const jetcask::ValueView>) override {}
    std::vector<std::pair<std::size_t, std::size_t>> read;
  } places;
  struct Lost : jetcask::Reporter {
    void damage(const std::string&, const jetcask::Damage& d) override { all.push_back(d); }
    std::vector<jetcask::Damage> all;
  } lost;
  // scan reports each row it reads to the sink by page and slot, and each row it leaves out only
  // to the reporter. Slot 0 is the only row read; slots 2 and 3 are reported by slot number in
  // their reasons.
  f.table_at(1).scan(places, &lost);
  EXPECT_EQ(places.read, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 0}}));
  ASSERT_EQ(lost.all.size(), 2u);
  EXPECT_EQ(lost.all[0].reason, "page 2, row 2: row of 1 bytes too short for its column count");
  EXPECT_EQ(lost.all[1].reason, "page 2, row 3: moved row at page 7, record 0 is no data page");
  for (const auto& d : lost.all) {
    EXPECT_EQ(d.what, jetcask::Loss::row);
    EXPECT_EQ(d.page, 2u);
  }
}

TEST(Damage, SummariesCountEachKindAndKeepTheFirstReason) {
  jetcask::DamageTally tally;
  tally.damage("Item", {jetcask::Loss::value, 1, "first", {}, {}});
  tally.damage("Other", {jetcask::Loss::row, 1, "elsewhere", {}, {}});
  tally.damage("Item", {jetcask::Loss::row, 2, "second", {}, {}});
  tally.damage("Item", {jetcask::Loss::long_value, 1, "third", {}, {}});
  tally.damage("Item", {jetcask::Loss::property, 2, "fourth", {}, {}});
  // tables() lists tables in the order they were first seen. A table with nothing recorded gives
  // an empty summary whose counts string is empty, and first_reason is the reason of the first
  // damage recorded for the table, whatever its kind.
  ASSERT_EQ(tally.tables().size(), 2u);
  EXPECT_EQ(tally.tables()[0].first, "Item");
  const jetcask::DamageSummary item = tally.of("Item");
  EXPECT_EQ(item.counts(), "2 rows, 2 values, 2 properties left out");
  EXPECT_EQ(item.first_reason, "first");
  EXPECT_EQ(tally.of("Other").counts(), "1 row left out");
  EXPECT_TRUE(tally.of("None").empty());
  EXPECT_EQ(tally.of("None").counts(), "");
}

// ---------------------------------------------------------------------------
// Null masks and variable-length columns

TEST_F(Logged, ColumnsNewerThanTheRowAreNull) {
  Fixture f(4);
  f.table(1,
          {{utils::TYPE_INT32, 0, 0, "a", true, 0}, {utils::TYPE_BOOLEAN, 9, 1, "flag", true, 0}},
          0);
  // Written when the table had one column: one mask byte.
  auto old_row = f.row(1, le(5, 4), {}, le(0x01, 1));
  // Written with ten column numbers: two mask bytes, bit 9 set.
  auto new_row = f.row(10, le(6, 4), {}, le(0x0201, 2));
  auto offs = f.stack(2, {old_row, new_row});
  f.data_page(2, 1, offs);
  jetcask::Table t = f.parse(1);
  EXPECT_EQ(column(t, "a"), (std::vector<Value>{integer(5), integer(6)}));
  // flag's value is its mask bit. The old row's single mask byte does not reach bit 9, so flag is
  // null there; 0x0201 sets bit 9 in the new row, giving true.
  EXPECT_EQ(column(t, "flag"), (std::vector<Value>{Value{}, Value{true}}));
  EXPECT_EQ(log().find("warning"), std::string::npos) << log();
}

TEST_F(Logged, VariableColumnsTakeOffsetsInKeyOrder) {
  Fixture f(4);
  // Defined second-first; keys 1 and 0 put "first" before "second".
  f.table(1,
          {{utils::TYPE_TEXT, 1, 4, "second", false, 0, 1},
           {utils::TYPE_TEXT, 0, 3, "first", false, 0, 0},
           {utils::TYPE_INT16, 2, 5, "num", true, 0}},
          2);
  auto r1 = f.row(3, le(7, 2),
                  {bytes("\xff\xfe"
                         "one"),
                   bytes("\xff\xfe"
                         "two")},
                  le(0x07, 1));
  // Mask 0x05 sets the bits of ids 0 and 2 (first and num) but not id 1, so first is the empty
  // string while second is null; 0xFFFE read as an int16 is -2.
  auto r2 = f.row(3, le(0xFFFE, 2), {bytes(""), bytes("")}, le(0x05, 1));  // "" and null
  auto offs = f.stack(2, {r1, r2});
  f.data_page(2, 1, offs);
  jetcask::Table t = f.parse(1);
  std::vector<std::string> order;
  for (const auto& [name, values] : t.columns()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"num", "first", "second"}));
  EXPECT_EQ(column(t, "first"), (std::vector<Value>{text("one"), text("")}));
  EXPECT_EQ(column(t, "second"), (std::vector<Value>{text("two"), Value{}}));
  EXPECT_EQ(column(t, "num"), (std::vector<Value>{integer(7), integer(-2)}));
}

TEST_F(Logged, Jet3JumpTableShiftsLaterValues) {
  Fixture f(3);
  f.table(1,
          {{utils::TYPE_TEXT, 0, 0, "a", false, 0, 0},
           {utils::TYPE_TEXT, 1, 1, "b", false, 0, 1},
           {utils::TYPE_TEXT, 2, 2, "c", false, 0, 2}},
          3);
  // Column c's value lies 256 bytes past its one-byte offset.
  ByteString r;
  add(r, 3, 1);
  add(r, bytes("A"));                            // a at 1
  add(r, ByteString(256 + 20, std::byte{'b'}));  // b from 2
  std::size_t c_at = r.size();
  add(r, bytes("CC"));          // c
  // One-byte offsets cannot pass 255, so the end offset 280 is stored as 24 and c's offset 278 as
  // 22. The single jump entry, 2, puts variable column 2 on onward 256 bytes further.
  add(r, (c_at + 2) - 256, 1);  // var_len_count
  add(r, c_at - 256, 1);
  add(r, 2, 1);
  add(r, 1, 1);
  add(r, 2, 1);  // jump entry: column 2
  add(r, 3, 1);  // count
  add(r, 0x07, 1);
  // Keeps the row between 257 and 511 bytes, the length for which one jump entry is written.
  ASSERT_LT(r.size(), 512u);
  ASSERT_GE(r.size(), 257u);
  auto offs = f.stack(2, {r});
  f.data_page(2, 1, offs);
  jetcask::Table t = f.parse(1);
  EXPECT_EQ(column(t, "a"), (std::vector<Value>{text("A")}));
  EXPECT_EQ(column(t, "c"), (std::vector<Value>{text("CC")}));
}

TEST_F(Logged, RowsKeepTheirValuesWhateverEarlierRowsHold) {
  Fixture f(3);
  f.table(1,
          {{utils::TYPE_INT16, 0, 0, "n", true, 0},
           {utils::TYPE_TEXT, 1, 1, "a", false, 0, 0},
           {utils::TYPE_TEXT, 2, 2, "b", false, 0, 1}},
          2);
  // Written before "b" existed: one variable-length entry, no value for b.
  auto old_row = f.row(2, le(1, 2), {bytes("x")}, le(0x03, 1));
  // A row whose offsets point past its end: its text is lost, not moved.
  ByteString damaged = f.row(3, le(2, 2), {bytes("pp"), bytes("q")}, le(0x07, 1));
  // The byte three from the end is a's offset, because the offsets are written in reverse just
  // before the count and the mask; 0xF0 points past the row's end.
  damaged[damaged.size() - 3] = std::byte{0xF0};  // a's offset
  auto current = f.row(3, le(3, 2), {bytes("y"), bytes("z")}, le(0x07, 1));
  // A one-byte row holds only its column count of 3, so it is left out and the error with that
  // count is logged.
  auto one_byte = ByteString{std::byte{3}};
  auto offs = f.stack(2, {old_row, damaged, one_byte, current});
  f.data_page(2, 1, offs);
  jetcask::Table t = f.parse(1);
  EXPECT_EQ(column(t, "n"), (std::vector<Value>{integer(1), integer(2), integer(3)}));
  // The damaged row's a is null, while its b keeps "q".
  EXPECT_EQ(column(t, "a"), (std::vector<Value>{text("x"), Value{}, text("y")}));
  EXPECT_EQ(column(t, "b"), (std::vector<Value>{Value{}, text("q"), text("z")}));
  EXPECT_TRUE(logged("error Failed to parse null table column count 3")) << log();
}

// ---------------------------------------------------------------------------
// Long values

struct MemoCase {
  const char* name;
  // The top bits choose the storage: the cases use 0x80000000 for inline data, 0x40000000 for a
  // single record and neither for a chain. The low bits are the length.
  std::uint32_t memo_length;
  // A record pointer: the page shifted left 8 bits, with the record number in the low byte.
  std::uint32_t pointer;
  ByteString inline_data;
  Value expected;
  const char* line;  // expected log line, or nullptr
};

class LongValues : public Logged, public ::testing::WithParamInterface<MemoCase> {};

// Page 3 holds single records: slot 0 at the page end, slot 3 at 0xF0 whose
// end depends on slot 2's entry. Page 4 holds a chain that loops, page 5 a
// chain of three records.
Fixture long_value_file(const MemoCase& c, std::uint16_t slot2_entry) {
  Fixture f(4);
  f.table(1, {{utils::TYPE_MEMO, 0, 0, "m", false, 0, 0}}, 1);
  auto chain = [](std::uint32_t next, const std::string& s) {
    ByteString b = le(next, 4);
    add(b, bytes(s));
    return b;
  };
  auto slot0 = f.stack(3, {bytes("\xff\xfe"
                                 "slot-zero")});
  f.place(3, 0x800, bytes("unused"));
  f.place(3, 0xF0,
          bytes("\xff\xfe"
                "in-one-record!"));
  f.place(3, 0x100, bytes("+tail"));
  // Slot 2's entry, masked to 0x100 or 0x180, is where slot 3's record at 0xF0 ends, so that
  // record stops just before "+tail" at 0x100 or includes it.
  f.data_page(3, 0, {static_cast<std::uint16_t>(0x8000 | slot0[0]), 0x8800, slot2_entry, 0x80F0});
  // Page 4's only record points at itself, so its chain never ends.
  f.place(4, 0x800, chain(4 << 8 | 0, "loop"));
  f.data_page(4, 0, {0x8800});
  // Each link starts with the four-byte pointer to the next record; the last link holds 0, which
  // ends the chain.
  auto links = f.stack(5, {chain(5 << 8 | 1,
                                 "\xff\xfe"
                                 "first-"),
                           chain(5 << 8 | 2, "second-"), chain(0, "third")});
  f.data_page(
      5, 0,
      {static_cast<std::uint16_t>(0x8000 | links[0]), static_cast<std::uint16_t>(0x8000 | links[1]),
       static_cast<std::uint16_t>(0x8000 | links[2])});
  // The long value is a 12-byte header (length with flags, pointer, four zero bytes) followed by
  // any inline data.
  ByteString value = le(c.memo_length, 4);
  add(value, c.pointer, 4);
  add(value, 0, 4);
  add(value, c.inline_data);
  if (c.memo_length == 0xFFFFFFFF) value.resize(8);  // header cut short
  auto row = f.row(1, {}, {value}, le(1, 1));
  f.data_page(2, 1, f.stack(2, {row}));
  return f;
}

TEST_P(LongValues, AreAssembledFromInlineRecordOrChain) {
  const MemoCase& c = GetParam();
  // Only one case needs slot 2's entry at 0x8180; all the others use 0x8100.
  Fixture f =
      long_value_file(c, std::string(c.name) == "record_ends_at_masked_0x180" ? 0x8180 : 0x8100);
  jetcask::Table t = f.parse(1);
  EXPECT_EQ(column(t, "m"), std::vector<Value>{c.expected});
  if (c.line) {
    EXPECT_TRUE(logged(c.line)) << log();
  }
}

// Among the cases: an inline length of 100 over fewer bytes uses the bytes present and warns; both
// flags read as inline; a missing record slot gives null; and a header cut to 8 bytes comes back
// as those raw bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LongValues,
    ::testing::Values(
        MemoCase{"inline", 0x80000000 | 7, 0,
                 bytes("\xff\xfe"
                       "hello"),
                 text("hello"), nullptr},
        MemoCase{"inline_empty_is_null", 0x80000000, 0, {}, Value{}, nullptr},
        MemoCase{"inline_too_long", 0x80000000 | 100, 0,
                 bytes("\xff\xfe"
                       "short"),
                 text("short"), "warning Inline memo field has invalid length using full data"},
        MemoCase{"both_flags_is_inline", 0xC0000000 | 4, 0,
                 bytes("\xff\xfe"
                       "ab"),
                 text("ab"), nullptr},
        MemoCase{"record_at_slot_0_runs_to_page_end",
                 0x40000000,
                 3 << 8 | 0,
                 {},
                 text("slot-zero"),
                 nullptr},
        MemoCase{"record_ends_at_masked_0x100",
                 0x40000000,
                 3 << 8 | 3,
                 {},
                 text("in-one-record!"),
                 nullptr},
        MemoCase{"record_ends_at_masked_0x180",
                 0x40000000,
                 3 << 8 | 3,
                 {},
                 text("in-one-record!+tail"),
                 nullptr},
        MemoCase{"chain_of_three", 0, 5 << 8 | 0, {}, text("first-second-third"), nullptr},
        MemoCase{"missing_record_slot",
                 0x40000000,
                 3 << 8 | 9,
                 {},
                 Value{},
                 "warning Failed parsing overflow record offset"},
        MemoCase{"header_cut_short",
                 0xFFFFFFFF,
                 0,
                 {},
                 raw(bytes("\xff\xff\xff\xff\x00\x00\x00\x00")),
                 "warning Failed to parse memo field. Using data as bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each long value of a row is gathered from its chain in turn; the values
// gathered earlier keep theirs (ASCII text and raw bytes alike).
TEST(LongValueChains, SeveralInOneRowKeepTheirOwnValues) {
  Fixture f(4);
  f.table(1,
          {{utils::TYPE_MEMO, 0, 0, "a", false, 0, 0},
           {utils::TYPE_MEMO, 1, 1, "b", false, 0, 1},
           {utils::TYPE_OLE, 2, 2, "c", false, 0, 2}},
          3);
  auto link = [](std::uint32_t next, const ByteString& b) {
    ByteString r = le(next, 4);
    add(r, b);
    return r;
  };
  auto chain = [&](std::size_t page, const ByteString& first, const ByteString& second) {
    auto at =
        f.stack(page, {link(static_cast<std::uint32_t>(page << 8 | 1), first), link(0, second)});
    f.data_page(
        page, 0,
        {static_cast<std::uint16_t>(0x8000 | at[0]), static_cast<std::uint16_t>(0x8000 | at[1])});
  };
  chain(3,
        bytes("\xff\xfe"
              "first-"),
        bytes("second"));
  chain(4,
        bytes("\xff\xfe"
              "other-"),
        bytes("text"));
  chain(5, bytes("raw-"), bytes("bytes"));
  auto header = [](std::uint32_t page) {
    ByteString h = le(0, 4);
    add(h, page << 8, 4);
    add(h, 0, 4);
    return h;
  };
  auto row = f.row(3, {}, {header(3), header(4), header(5)}, le(0x07, 1));
  // The same row twice, so the second row, reading the same chains, must get the same values as
  // the first.
  f.data_page(2, 1, f.stack(2, {row, row}));
  jetcask::Table t = f.parse(1);
  EXPECT_EQ(column(t, "a"), (std::vector<Value>{text("first-second"), text("first-second")}));
  EXPECT_EQ(column(t, "b"), (std::vector<Value>{text("other-text"), text("other-text")}));
  EXPECT_EQ(column(t, "c"), (std::vector<Value>{raw(bytes("raw-bytes")), raw(bytes("raw-bytes"))}));
}

TEST(LongValueChains, ThatLoopFailTheTable) {
  MemoCase c{"loop", 0, 4 << 8 | 0, {}, Value{}, nullptr};
  Fixture f = long_value_file(c, 0x8100);
  // A looping chain throws FormatError for the whole parse instead of yielding a null value.
  EXPECT_THROW(f.parse(1), jetcask::FormatError);
}

// ---------------------------------------------------------------------------
// Definitions

TEST_F(Logged, DefinitionChainThatLoopsIsAFormatError) {
  Fixture f(4);
  f.table(1, INT_TABLE, 0, 3);
  f.table(3, INT_TABLE, 0, 1);  // back to the first page
  EXPECT_THROW(f.table_at(1), jetcask::FormatError);
  // The log spells the header bytes in b'...' form; 0x0102 written little-endian begins 02 01.
  EXPECT_NE(log().find("error Failed to parse table header b'\\x02\\x01"), std::string::npos)
      << log();
}

TEST(Definitions, FallBackToColumnIdKeysOnDuplicateIndexes) {
  Fixture f(4);
  f.table(1,
          {{utils::TYPE_INT8, 1, 3, "x", true, 0},
           {utils::TYPE_INT8, 0, 3, "y", true, 1},
           {utils::TYPE_INT8, 2, 4, "z", true, 2}},
          0);
  jetcask::AccessTable t = f.table_at(1);
  std::vector<std::size_t> keys;
  for (const auto& c : t.columns()) keys.push_back(c.key);
  // Indexes 3, 3 and 4 repeat, so the keys come from the column ids 1, 0 and 2 instead.
  EXPECT_EQ(keys, (std::vector<std::size_t>{1, 0, 2}));
}

TEST(Definitions, TableWithoutDataGivesEveryColumnWithoutValues) {
  Fixture f(4);
  f.table(1, {{utils::TYPE_INT32, 0, 0, "a", true, 0}, {utils::TYPE_TEXT, 1, 1, "b"}}, 1);
  // No data page names page 1 as its owner, so both columns are present but empty.
  jetcask::Table t = f.parse(1);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(column(t, "a").empty());
  EXPECT_TRUE(column(t, "b").empty());
}

// ---------------------------------------------------------------------------
// Values

struct TypeCase {
  int type;
  ByteString input;
  int version;
  Value expected;
};

class Types : public ::testing::TestWithParam<TypeCase> {};

TEST_P(Types, DecodeToTheirValue) {
  const TypeCase& c = GetParam();
  // parse_type gets no length (nullopt) and no properties, so money comes back as its raw integer.
  EXPECT_EQ(utils::parse_type(c.type, c.input, std::nullopt, c.version), c.expected);
}

// INT8 reads unsigned (0xFF gives 255), INT16 and INT32 read signed, and a float32 0.1 widened to
// double is 0.10000000149011612.
INSTANTIATE_TEST_SUITE_P(
    Cases, Types,
    ::testing::Values(
        TypeCase{utils::TYPE_INT8, le(200, 1), 4, integer(200)},
        TypeCase{utils::TYPE_INT8, le(0xFF, 1), 4, integer(255)},
        TypeCase{utils::TYPE_INT16, le(0x8000, 2), 4, integer(-32768)},
        TypeCase{utils::TYPE_INT32, le(0xFFFFFFFF, 4), 4, integer(-1)},
        TypeCase{utils::TYPE_COMPLEX, le(7, 4), 4, integer(7)},
        TypeCase{utils::TYPE_FLOAT32, le(std::bit_cast<std::uint32_t>(0.1f), 4), 4,
                 Value{0.10000000149011612}},
        TypeCase{utils::TYPE_FLOAT64, le(std::bit_cast<std::uint64_t>(-2.5), 8), 4, Value{-2.5}},
        TypeCase{utils::TYPE_MONEY, le(123400, 8), 4, integer(123400)},
        TypeCase{utils::TYPE_GUID,
                 bytes("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"), 4,
                 text("00010203-0405-0607-0809-0a0b0c0d0e0f")},
        TypeCase{utils::TYPE_TEXT, bytes("\xff\xfe\x41\xe9"), 4, text("A\u00e9")},
        TypeCase{utils::TYPE_TEXT, bytes("\x41\x00\x42"), 4, text("A")},
        TypeCase{utils::TYPE_TEXT, bytes("\x41\x00\x00\x00\x42\x00"), 4,
                 Value{std::string("A\0B", 3)}},
        // Compressed text: one byte per character, each 0x00 switching to
        // UTF-16LE and back; single bytes are never read as UTF-8.
        TypeCase{utils::TYPE_TEXT,
                 bytes("\xff\xfe"
                       "ab\x00\x19\x20\x00"
                       "cd"),
                 4, text("ab\u2019cd")},
        TypeCase{utils::TYPE_TEXT,
                 bytes("\xff\xfe"
                       "07 \x00\x38\x04\x4e\x04\x3b\x04\x4c\x04\x00 2016"),
                 4, text("07 \u0438\u044e\u043b\u044c 2016")},
        TypeCase{utils::TYPE_TEXT, bytes("\xff\xfe\x00\x3d\xd8\x01\xde\x00!"), 4,
                 text("\U0001F601!")},
        TypeCase{utils::TYPE_TEXT,
                 bytes("\xff\xfe"
                       "caf\xc3\xa9"),
                 4, text("caf\u00c3\u00a9")},
        TypeCase{utils::TYPE_TEXT,
                 bytes("\xff\xfe"
                       "a\x00\x42"),
                 4, text("a")},
        TypeCase{utils::TYPE_TEXT, bytes("\x3d\xd8\x00\xde"), 4, text("\U0001F600")},
        TypeCase{utils::TYPE_TEXT, bytes("\x3d\xd8\x41\x00"), 4, text("A")},
        TypeCase{utils::TYPE_TEXT, bytes("\x80\x81\x8d\x8f\x90\x9d\x9f\xa3"), 3,
                 text("\u20ac\u0081\u008d\u008f\u0090\u009d\u0178\u00a3")},
        TypeCase{utils::TYPE_TEXT, bytes("caf\xc3\xa9"), 3, text("caf\u00c3\u00a9")},
        TypeCase{utils::TYPE_96_bit_17_BYTES, le(5, 3), 4, raw(le(5, 3))},
        TypeCase{utils::TYPE_BOOLEAN, le(1, 1), 4, text("")},
        TypeCase{utils::TYPE_MEMO, le(1, 1), 4, text("")}));

TEST(Types, FixedWidthValuesNeedAllTheirBytes) {
  // Empty input throws FormatError for every fixed-width type instead of giving a value.
  for (int type : {utils::TYPE_INT8, utils::TYPE_INT16, utils::TYPE_INT32, utils::TYPE_MONEY,
                   utils::TYPE_FLOAT32, utils::TYPE_FLOAT64, utils::TYPE_DATETIME, utils::TYPE_GUID,
                   utils::TYPE_COMPLEX})
    EXPECT_THROW(utils::parse_type(type, {}, std::nullopt, 4), jetcask::FormatError) << type;
}

struct MoneyCase {
  std::int64_t amount;
  const char* format;
  const char* expected;
};

class Money : public ::testing::TestWithParam<MoneyCase> {};

TEST_P(Money, FollowsTheColumnFormat) {
  // Money amounts count ten-thousandths, so 123456789 is 12345.6789 and rounds to 12,345.68 under
  // a two-decimal format.
  const MoneyCase& c = GetParam();
  jetcask::Properties props{{"Format", std::string(c.format)}};
  EXPECT_EQ(utils::parse_type(utils::TYPE_MONEY, le(static_cast<std::uint64_t>(c.amount), 8),
                              std::nullopt, 4, &props),
            Value{std::string(c.expected)});
}

// -12345000 is -1234.5, spelled "$-1,234.50". 5 is 0.0005, which rounds to $0.00. A lone currency
// symbol as the format is put in front of two decimals. "Currency" returns the raw integer.
INSTANTIATE_TEST_SUITE_P(
    Cases, Money,
    ::testing::Values(MoneyCase{123456789, "$#,##0.00;($#,##0.00)", "$12,345.68"},
                      MoneyCase{123456789, "Standard", "12,345.68"},
                      MoneyCase{123456789, "Fixed", "12,345.68"},
                      MoneyCase{123456789, "General Number", "12,345.7"},
                      MoneyCase{123456789, "Scientific", "1.23e+04"},
                      MoneyCase{-12345000, "$", "$-1,234.50"}, MoneyCase{1234, "Percent", "12.34%"},
                      MoneyCase{5, "$", "$0.00"}, MoneyCase{123456789, "\u20ac", "\u20ac12,345.68"},
                      MoneyCase{123400, "Currency", "123400"}, MoneyCase{0, "$#,##0.00", "$0.00"},
                      MoneyCase{0, "Percent", "0.00%"}, MoneyCase{0, "General Number", "0"},
                      MoneyCase{0, "Scientific", "0.00E+00"}, MoneyCase{0, "Currency", "0"}));

// The two-decimal formats spell an amount exactly as printf("%.2f") spells
// amount / 10000.0, halfway cents and amounts beyond double precision included.
TEST(MoneyDigits, MatchPrintfRounding) {
  std::vector<std::int64_t> amounts = {0,
                                       1,
                                       49,
                                       50,
                                       51,
                                       149,
                                       150,
                                       -1,
                                       -49,
                                       -50,
                                       -51,
                                       -5000,
                                       -150,
                                       123456789,
                                       std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min()};
  // base / 100 * 100 + 50 ends in 50, exactly half a cent: 150 is 0.0150. The steps of ±1, ±49,
  // ±50 and ±51 land beside that value or on whole cents. The bound stops base at 100 * 7^19; the
  // next product, about 8e18, still fits in int64.
  for (std::int64_t base = 100; base < 4'000'000'000'000'000'000; base *= 7)
    for (std::int64_t step : {-51, -50, -49, -1, 0, 1, 49, 50, 51})
      for (std::int64_t sign : {1, -1}) amounts.push_back(sign * (base / 100 * 100 + 50 + step));
  for (std::int64_t amount : amounts) {
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.2f", static_cast<double>(amount) / 10000);
    std::string text = utils::parse_money_type(amount, "Fixed");
    // Commas are removed, since printf spells no thousands separators.
    std::erase(text, ',');
    EXPECT_EQ(text, expected) << amount;
  }
}

TEST_F(Logged, UnknownMoneyFormatsAreReported) {
  jetcask::Properties props{{"Format", std::string("Currency")}};
  // Currency is not a format parse_money_type knows, so it warns with the raw value.
  utils::parse_type(utils::TYPE_MONEY, le(123400, 8), std::nullopt, 4, &props);
  EXPECT_TRUE(
      logged("warning parse_money_type - unsupported format: Currency value 123400 may be wrong"))
      << log();
}

struct DateCase {
  double days;
  const char* expected;
};

class Dates : public ::testing::TestWithParam<DateCase> {};

TEST_P(Dates, AreTextRoundedToTheMicrosecond) {
  // The days are bit_cast to int64 because mdb_date_to_readable takes the double's raw eight
  // bytes. Day 0 is 1899-12-30, so 45292.5 is noon on 2024-01-01 and 0.1 day is 02:24.
  EXPECT_EQ(utils::mdb_date_to_readable(std::bit_cast<std::int64_t>(GetParam().days)),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dates,
    ::testing::Values(
        DateCase{0.0, "(Empty Date)"}, DateCase{1.0, "1899-12-31 00:00:00"},
        DateCase{0.5, "1899-12-30 12:00:00"}, DateCase{45292.5, "2024-01-01 12:00:00"},
        DateCase{0.1, "1899-12-30 02:24:00"},
        DateCase{804983.3458680556, "4103-12-19 08:18:03.000003"},
        DateCase{2958465.9999999, "9999-12-31 23:59:59.991350"},
        DateCase{2958466.0, "(Invalid Date)"}, DateCase{1e300, "(Invalid Date)"},
        DateCase{1e-12, "(Empty Date)"}, DateCase{-0.0, "(Empty Date)"},
        // Before the epoch the whole days count back, while the
        // fraction is still the time of day.
        DateCase{-1.0, "1899-12-29 00:00:00"}, DateCase{-1.25, "1899-12-29 06:00:00"},
        DateCase{-0.5, "1899-12-30 12:00:00"}, DateCase{-34534.0, "1805-06-12 00:00:00"},
        DateCase{-657434.0, "0100-01-01 00:00:00"}, DateCase{-657434.75, "0100-01-01 18:00:00"},
        DateCase{-657435.0, "(Invalid Date)"}, DateCase{std::nan(""), "(Invalid Date)"},
        DateCase{-std::numeric_limits<double>::infinity(), "(Invalid Date)"}));

struct NumericCase {
  bool negative;
  std::uint32_t words[4];  // most significant first
  int scale;
  const char* expected;
};

class Numerics : public ::testing::TestWithParam<NumericCase> {};

TEST_P(Numerics, PlaceThePointByScale) {
  const NumericCase& c = GetParam();
  // Sign byte (0x80 when negative), then the four 32-bit words, each little-endian, most
  // significant first.
  ByteString b = le(c.negative ? 0x80 : 0, 1);
  for (auto w : c.words) add(b, w, 4);
  EXPECT_EQ(utils::numeric_to_string(b, c.scale), c.expected);
}

// Words {0, 0, 1, 0} are 2^32, which gives 4294967296. A top word of 1 at scale 28 is 2^96 /
// 10^28, or 7.9228162514264337593543950336.
INSTANTIATE_TEST_SUITE_P(
    Cases, Numerics,
    ::testing::Values(NumericCase{false, {0, 0, 0, 12345}, 2, "123.45"},
                      NumericCase{false, {0, 0, 0, 5}, 2, "0.05"},
                      NumericCase{true, {0, 0, 0, 12345}, 2, "-123.45"},
                      NumericCase{false, {0, 0, 0, 123}, 0, "123."},
                      NumericCase{false, {0, 0, 0, 0}, 4, "0"},
                      NumericCase{true, {0, 0, 0, 0}, 4, "-0"},
                      NumericCase{false, {0, 0, 1, 0}, 0, "4294967296."},
                      NumericCase{false, {1, 0, 0, 0}, 28, "7.9228162514264337593543950336"}));

TEST(Numerics, FixedLengthNumericOfSeventeenBytesUsesTheScale) {
  Fixture f(4);
  f.table(1,
          {{utils::TYPE_96_bit_17_BYTES, 0, 0, "q", true, 0, 0, 17, 4},
           {utils::TYPE_INT8, 1, 1, "tail", true, 17}},
          0);
  // The 17 bytes are sign 0, twelve zero bytes, and then 125000 as the least significant word. At
  // the column's scale of 4, 125000 reads as 12.5000; the INT8 column starts at offset 17, right
  // after it.
  ByteString fixed = le(0, 1);
  add(fixed, 0, 12);
  add(fixed, 125000, 4);
  add(fixed, 9, 1);
  auto offs = f.stack(2, {f.row(2, fixed, {}, le(3, 1))});
  f.data_page(2, 1, offs);
  jetcask::Table t = f.parse(1);
  EXPECT_EQ(column(t, "q"), std::vector<Value>{text("12.5000")});
}

// ---------------------------------------------------------------------------
// Property blobs

ByteString names_chunk(const std::vector<std::string>& names) {
  ByteString data;
  for (const auto& n : names) {
    add(data, n.size() * 2, 2);
    for (char c : n) add(data, static_cast<unsigned char>(c), 2);
  }
  // A chunk is its total length (data plus 6), a 16-bit type, then the data. Type 0x80 holds the
  // property names, each a byte length followed by two bytes per char.
  ByteString chunk = le(data.size() + 6, 4);
  add(chunk, 0x80, 2);
  add(chunk, data);
  return chunk;
}

ByteString value_chunk(int type, const std::string& column,
                       const std::vector<std::pair<int, std::string>>& entries) {
  // After the column name comes one entry per property: its length, a zero byte, the value type,
  // the index of its name in the names chunk, the value length, and the value with the prefix the
  // compressed-text cases use.
  ByteString data = le(0, 4);
  add(data, column.size() * 2, 2);
  for (char c : column) add(data, static_cast<unsigned char>(c), 2);
  for (const auto& [index, value] : entries) {
    add(data, 8 + value.size(), 2);
    add(data, 0, 1);
    add(data, utils::TYPE_TEXT, 1);
    add(data, index, 2);
    add(data, value.size() + 2, 2);
    add(data, bytes("\xff\xfe" + value));
  }
  ByteString chunk = le(data.size() + 6, 4);
  add(chunk, type, 2);
  add(chunk, data);
  return chunk;
}

TEST_F(Logged, PropertyBlobsKeepTheChunksThatDecode) {
  ByteString blob = bytes("MR2\0");
  add(blob, names_chunk({"Format", "Caption"}));
  add(blob, value_chunk(1, "Price", {{0, "Standard"}, {2, "nameless"}, {1, "Unit price"}}));
  add(blob, value_chunk(2, "Other", {{0, "ignored"}}));
  auto props = jetcask::parse_lvprop(blob, 4);
  ASSERT_TRUE(props);
  jetcask::ColumnProperties expected{
      {"Price", {{"Format", text("Standard")}, {"Caption", text("Unit price")}}}};
  // Only two names exist, so index 2 names none; neither that entry nor the chunk of type 2
  // appears in the result, and an error is logged.
  EXPECT_EQ(*props, expected);
  EXPECT_TRUE(logged("error Error while parsing MSysObjects table chunk.")) << log();
}

TEST(PropertyBlobs, ShortOrValueFirstBlobs) {
  // A blob shorter than the four-byte header, or one with no chunk after it, gives no properties;
  // a value chunk before any names chunk throws.
  EXPECT_FALSE(jetcask::parse_lvprop(bytes("MR2"), 4));
  EXPECT_FALSE(jetcask::parse_lvprop(bytes("MR2\0"), 4));
  ByteString value_first = bytes("MR2\0");
  add(value_first, value_chunk(1, "Price", {{0, "Standard"}}));
  EXPECT_THROW(jetcask::parse_lvprop(value_first, 4), jetcask::FormatError);
}

// ---------------------------------------------------------------------------
// Pages and the file header

TEST_F(Logged, PagesAreSortedByMagicAndAShortFileIsReported) {
  ByteString file(10000);
  put(file, 4096, 0x0102, 2);
  put(file, 8192, 0x0101, 2);
  auto pages = utils::categorize_pages(file, 4096);
  EXPECT_EQ(pages.all_pages.size(), 3u);
  // 10000 bytes at 4096 per page give two whole pages and a 1808-byte tail (10000 - 8192); the
  // tail is still kept as a third page, and the short file is logged.
  EXPECT_EQ(pages.all_pages.at(8192).size(), 1808u);
  EXPECT_EQ(pages.table_defs.count(4096), 1u);
  EXPECT_EQ(pages.data_pages.count(8192), 1u);
  EXPECT_TRUE(
      logged("warning DB is not full or PAGE_SIZE is wrong. page size: 4096 DB length 10000"))
      << log();
}

TEST(Header, MissingAndInvalidFiles) {
  // Each try must throw the named exception with its exact message; FAIL runs only if the
  // constructor returns.
  try {
    jetcask::Jetcask db(std::filesystem::path("/nonexistent/AcMast.mdb"));
    FAIL();
  } catch (const jetcask::MissingFileError& e) {
    EXPECT_STREQ(e.what(), "File /nonexistent/AcMast.mdb not found");
  }
  try {
    jetcask::Jetcask db(bytes("\x00\x01\x00\x00Standard Jet DB"));
    FAIL();
  } catch (const jetcask::InvalidHeaderError& e) {
    EXPECT_STREQ(e.what(), "Failed to parse DB file header. Check it is a valid access database");
  }
}

}  // namespace
