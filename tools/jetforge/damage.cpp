// Small Jet 4 files, each with one form of damage in its table "Item", made
// by writing a sound file and then breaking the bytes of one structure.
#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>

#include "jetforge/bytes.h"
#include "jetforge/jetforge.h"

namespace jetforge {
namespace {

using detail::put16;
using detail::put32;

constexpr std::size_t PAGE = 4096;
constexpr std::size_t DATA_HEAD = 14;  // Jet 4: the slot table
constexpr std::size_t COUNT_AT = 12;   // Jet 4: the record count
constexpr std::size_t ROWS = 40;

// Reads a little-endian u16. Each byte is promoted to int before the shift.
std::uint32_t get16(const std::uint8_t* p) { return p[0] | p[1] << 8; }
// Builds a u32 from two little-endian u16 halves, the low half first.
std::uint32_t get32(const std::uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

// What the damage takes away, so that the readable content can be written.
struct Change {
  // When false, `items` gives Price an empty format, so the expected Money reads back unformatted.
  bool formats = true;                                  // the Price column keeps its Format
  // Row indices are positions in the 40-row sequence. Rows after a lost one keep their index.
  std::set<std::size_t> rows_lost;                      // by row index
  // Each listed cell is written as a null Value, while the rest of its row stays.
  std::set<std::pair<std::size_t, std::string>> nulls;  // row index, column
};

// The long memo that goes to a chain of long-value records.
constexpr std::size_t CHAINED_ROW = 5;

// Called twice per form. First with an empty Change to build the image that gets damaged, then
// with the damage's Change to give what must still read back. Both calls must build the same rows
// in the same order.
Database items(const Change& change, bool with_other) {
  Database db(Format::Jet4);
  auto& t =
      db.add_table("Item", {{"Code", Type::Text, 120},
                            {"Qty", Type::Long},
                            {"Price", Type::Money, 0, 0, 18, change.formats ? "Standard" : ""},
                            {"Notes", Type::Memo, 0, 0, 18, "", false}});
  for (std::size_t r = 0; r < ROWS; ++r) {
    if (change.rows_lost.contains(r)) continue;
    auto cell = [&](const std::string& column, Value v) {
      return change.nulls.contains({r, column}) ? Value{} : v;
    };
    // For r = 2 this gives "IT1002 " followed by 90 'c', 97 characters in all, within Code's 120.
    std::string code = "IT" + std::to_string(1000 + r) + " " + std::string(90, 'a' + r % 26);
    // Only row 5 gets a 6000-character memo, far past the 64-byte inline limit, so its Notes
    // leaves the row. Every other row's note stays short.
    std::string notes = r == CHAINED_ROW ? std::string(6000, 'n') : "note " + std::to_string(r);
    // Money is in ten-thousandths, so row 2 holds 25000, which is 2.5.
    t.add_row({cell("Code", code), cell("Qty", std::int64_t(r * 3)),
               cell("Price", std::int64_t(12500 * r)), cell("Notes", notes)});
  }
  if (with_other) {
    auto& other = db.add_table("Other", {{"Name", Type::Text, 20}});
    other.add_row({std::string("only row")});
  }
  return db;
}

// The file image and where things lie in it.
struct Image {
  std::vector<std::uint8_t> bytes;
  std::uint8_t* page(std::size_t n) { return bytes.data() + n * PAGE; }
  std::size_t pages() const { return bytes.size() / PAGE; }
  // Page types are told apart by their first two bytes.
  bool data_page(std::size_t n) { return page(n)[0] == 0x01 && page(n)[1] == 0x01; }
  bool tdef_page(std::size_t n) { return page(n)[0] == 0x02 && page(n)[1] == 0x01; }
  // The page that ends each table's definition chain (here each definition
  // fits on one page, so its only page), the catalog's first.
  std::vector<std::size_t> tables() {
    std::vector<std::size_t> found;
    for (std::size_t n = 1; n < pages(); ++n)
      if (tdef_page(n) && get32(page(n) + 4) == 0) found.push_back(n);
    return found;
  }
  // The row pages of the table whose definition is at `owner`, in order.
  std::vector<std::size_t> rows_of(std::size_t owner) {
    std::vector<std::size_t> found;
    for (std::size_t n = 1; n < pages(); ++n)
      if (data_page(n) && std::memcmp(page(n) + 4, "LVAL", 4) != 0 && get32(page(n) + 4) == owner)
        found.push_back(n);
    return found;
  }
  // Reads the record count stored at byte 12 of a data page.
  std::size_t records(std::size_t n) { return get16(page(n) + COUNT_AT); }
  std::uint8_t* slot_entry(std::size_t n, std::size_t slot) {
    return page(n) + DATA_HEAD + 2 * slot;
  }
  // The bytes of a record as [start, end) within its page.
  std::pair<std::size_t, std::size_t> record(std::size_t n, std::size_t slot) {
    // The low 12 bits of a slot entry hold the record's start offset, and the bits above are
    // masked off.
    std::size_t start = get16(slot_entry(n, slot)) & 0x0FFF;
    // Records are packed downward from the page end, so each record ends where the previous slot's
    // record starts. Slot 0 ends at the page end.
    std::size_t end = slot == 0 ? PAGE : get16(slot_entry(n, slot - 1)) & 0x0FFF;
    return {start, end};
  }
  // Page and slot of row `r` of the table at `owner`.
  std::pair<std::size_t, std::size_t> row(std::size_t owner, std::size_t r) {
    for (std::size_t n : rows_of(owner)) {
      // Walks the pages in order, subtracting each page's count. If the first page holds 17
      // records, row 20 is found at slot 3 of the second page.
      if (r < records(n)) return {n, r};
      r -= records(n);
    }
    throw std::logic_error("no such row");
  }
  // Item's second row page, whose rows `c` then counts as lost.
  std::size_t lose_second_row_page(Change& c) {
    auto pages = rows_of(tables()[1]);
    if (pages.size() < 2) throw std::logic_error("Item needs two row pages");
    // The second page's rows follow the first page's rows, so its slot r is row `before + r`.
    std::size_t before = records(pages[0]);
    for (std::size_t r = 0; r < records(pages[1]); ++r) c.rows_lost.insert(before + r);
    return pages[1];
  }
  // The start of the (only) property blob.
  std::uint8_t* property_blob() {
    static const std::uint8_t magic[] = {'M', 'R', '2', 0};
    // The first occurrence of "MR2" followed by a zero byte anywhere in the image is taken as the
    // blob.
    auto it = std::search(bytes.begin(), bytes.end(), std::begin(magic), std::end(magic));
    if (it == bytes.end()) throw std::logic_error("no property blob");
    return &*it;
  }
  // Where variable-length value `i` of a row starts, as the row's offset
  // entry: the u16 before the variable-column count, counted backwards.
  std::uint8_t* offset_entry(std::size_t n, std::size_t slot, std::size_t i) {
    auto [start, end] = record(n, slot);
    // The record's first u16 is its column count.
    std::size_t columns = get16(page(n) + start);
    std::size_t mask = (columns + 7) / 8;
    // The null mask takes one bit per column at the record's end. With 4 columns the mask is 1
    // byte, the variable-column count sits at end-3, and entry 0 sits at end-5.
    return page(n) + end - mask - 2 - 2 * (i + 1);
  }
};

struct Form {
  const char* name;
  const char* shows;
  bool with_other;
  // Breaks the image and says what that takes away.
  std::function<void(Image&, Change&)> damage;
};

const std::vector<Form>& forms() {
  static const std::vector<Form> list = {
      {"zero-column-count", "a row whose column count is 0", false,
       [](Image& im, Change& c) {
         auto [n, slot] = im.row(im.tables()[1], 1);
         put16(im.page(n) + im.record(n, slot).first, 0);
         c.rows_lost.insert(1);
       }},
      {"impossible-column-count", "a row whose column count needs a null mask longer than the row",
       false,
       [](Image& im, Change& c) {
         auto [n, slot] = im.row(im.tables()[1], 2);
         put16(im.page(n) + im.record(n, slot).first, 0xFFFF);
         c.rows_lost.insert(2);
       }},
      {"row-offset-outside-page", "the last row of a page with a slot offset past the page end",
       false,
       [](Image& im, Change& c) {
         std::size_t n = im.rows_of(im.tables()[1])[0];
         std::size_t last = im.records(n) - 1;
         // Writes 0x1000, which is 4096: the page size, one past the last valid offset.
         put16(im.slot_entry(n, last), 0x0FFF + 1);
         c.rows_lost.insert(last);
       }},
      {"middle-row-offset-outside-page",
       "a row in the middle of a page with a slot offset past the page end, just before the row "
       "whose memo is chained (a row of another length): that row keeps its own bounds",
       false,
       [](Image& im, Change& c) {
         auto [n, slot] = im.row(im.tables()[1], CHAINED_ROW - 1);
         // The row before the chained one is broken, so the reader must still find row 5's bounds
         // from its own slot.
         put16(im.slot_entry(n, slot), 0x0FFF + 1);
         c.rows_lost.insert(CHAINED_ROW - 1);
       }},
      {"value-outside-row", "a row whose first variable-length value starts past the row's end",
       false,
       [](Image& im, Change& c) {
         auto [n, slot] = im.row(im.tables()[1], 3);
         // Code is the row's first variable-length column, so its value becomes null while the row
         // stays.
         put16(im.offset_entry(n, slot, 0), 0x0FF0);
         c.nulls.insert({3, "Code"});
       }},
      {"long-value-chain-to-missing-page",
       "a memo whose chain of long-value records runs on to a page the file does not have", false,
       [](Image& im, Change& c) {
         auto [n, slot] = im.row(im.tables()[1], CHAINED_ROW);
         // Offset entry 1 is Notes. The memo field stored there holds, at +4, a u32 pointer to the
         // first long-value record.
         std::size_t at = im.record(n, slot).first + get16(im.offset_entry(n, slot, 1));
         std::uint32_t first = get32(im.page(n) + at + 4);
         // The pointer keeps the record's slot in its low byte and its page in the upper 24 bits.
         // For example, 0x2A03 means page 42, slot 3.
         std::size_t lval = first >> 8;
         auto [start, end] = im.record(lval, first & 0xFF);
         (void)end;
         // The first long-value record starts with the pointer to the next record. Here it is
         // aimed at slot 0 of a page ten past the last one.
         put32(im.page(lval) + start, static_cast<std::uint32_t>(im.pages() + 10) << 8);
         c.nulls.insert({CHAINED_ROW, "Notes"});
       }},
      {"undecodable-property-blob",
       "the table's property blob (which holds the money column's Format) with its first chunk's "
       "length zeroed",
       false,
       [](Image& im, Change& c) {
         // Zeroes the u32 right after the 4-byte magic, which holds the first chunk's length.
         put32(im.property_blob() + 4, 0);
         c.formats = false;
       }},
      {"property-blob-breaks-off",
       "the table's property blob with the length of the chunk after its names run past the "
       "blob's end, so that the column properties after it (the money column's Format) are lost",
       false,
       [](Image& im, Change& c) {
         std::uint8_t* names = im.property_blob() + 4;
         // The names chunk's own length leads to the next chunk, whose length is set far past the
         // blob's end.
         put32(names + get32(names), 0x00FFFFFF);
         c.formats = false;
       }},
      {"page-of-another-owner",
       "a row page listed in the table's usage map that names another table as its owner", true,
       [](Image& im, Change& c) {
         // The page's rows are recorded as lost before its owner field is pointed at table Other's
         // definition page.
         put32(im.page(im.lose_second_row_page(c)) + 4, static_cast<std::uint32_t>(im.tables()[2]));
       }},
      {"undecodable-row-page",
       "a row page listed in the table's usage map whose record count runs past the page's end",
       false,
       [](Image& im, Change& c) { put16(im.page(im.lose_second_row_page(c)) + COUNT_AT, 0xFFFF); }},
      {"row-page-of-another-kind",
       "a row page listed in the table's usage map whose page type is no longer a data page's",
       false, [](Image& im, Change& c) { im.page(im.lose_second_row_page(c))[0] = 0x00; }},
      {"every-row-page-of-another-owner",
       "every row page of the table naming another table as its owner, so that no page names "
       "the table itself",
       true,
       [](Image& im, Change& c) {
         auto tables = im.tables();
         std::size_t item = tables[1], other = tables[2];
         for (std::size_t n : im.rows_of(item))
           put32(im.page(n) + 4, static_cast<std::uint32_t>(other));
         // No page names Item any more, so all 40 rows are lost and only the column lines remain
         // expected.
         for (std::size_t r = 0; r < ROWS; ++r) c.rows_lost.insert(r);
       }},
  };
  return list;
}

}  // namespace

std::vector<DamageSample> damage_samples() {
  std::vector<DamageSample> samples;
  for (const Form& form : forms()) {
    // Each form starts from a freshly built undamaged image, so the damages never combine.
    Image image{items(Change{}, form.with_other).build()};
    Change change;
    form.damage(image, change);
    samples.push_back(
        {form.name, form.shows, std::move(image.bytes), items(change, form.with_other)});
  }
  return samples;
}

std::vector<std::filesystem::path> write_damage_samples(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> written;
  for (const auto& sample : damage_samples()) {
    const auto folder = dir / sample.name;
    std::filesystem::create_directories(folder);
    const auto file = folder / "STMast.mdb";
    detail::write_image(file, sample.image);
    auto expected = file;
    // Appending to the path gives the name STMast.mdb.expected.jsonl in the same folder.
    expected += ".expected.jsonl";
    sample.readable.write_expected(expected);
    // Each sample adds two paths, the image followed by its expected file.
    written.push_back(file);
    written.push_back(expected);
  }
  return written;
}

}  // namespace jetforge
