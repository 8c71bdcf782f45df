// Small files, one per form that Access writes and that a reader has to
// take apart exactly. Each value is chosen to sit where a shortcut breaks:
// a two-byte run inside compressed text, a value across a 256-byte jump, a
// null column at a jump entry, a freed page between live ones, a row older
// than the columns after it.
#include <string>

#include "jetforge/jetforge.h"

namespace jetforge {
namespace {

// The monostate alternative is a null cell. check_cell accepts it in every column, and
// expected_json writes it as null, or as false in a Boolean column.
const Value NUL = std::monostate{};
Value text(std::string s) { return Value(std::move(s)); }
Value num(std::int64_t v) { return Value(v); }
Value real(double v) { return Value(v); }

std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// One Jet 4 table whose cells mix one-byte characters, two-byte characters and characters past
// U+FFFF. Compression therefore has to switch modes, and for some values it cannot be used at all.
FormSample compressed_text() {
  Database db(Format::Jet4);
  auto& t = db.add_table("Texts", {{"Id", Type::Long},
                                   {"Name", Type::Text, 120},
                                   {"Plain", Type::Text, 120, 0, 18, "", false},
                                   {"Notes", Type::Memo}});
  // The same value goes into Name and Plain, so the two columns can be compared on one text.
  const std::string july = "07 \u0438\u044e\u043b\u044c 2016";
  t.add_row({num(1), text(july), text(july),
             text("\u041f\u0440\u0438\u0445\u043e\u0434 \u0434\u0435\u043d\u0435\u0433 "
                  "\u2014 1555")});
  // A memo over several long-value records: the pieces split the text
  // wherever the record ends, inside a two-byte character too.
  t.add_row(
      {num(2), text("Customer\u2019s \u201curgent\u201d order \u2013 \u20ac50"),
       text("\u041c\u0438\u0440"),
       text(repeat("\u041e\u043f\u043b\u0430\u0442\u0430 \u2014 invoice IV-2016-07 paid; ", 150))});
  // In Name, the two-character run ", " between two-byte characters stays UTF-16: outside the end
  // of the text a run needs three characters to pay for two switches. The final " shipped" run
  // switches back to one byte per character.
  t.add_row({num(3), text("Order \u5317\u4eac, \u4e2d\u6587 shipped"),
             text("\u5317\u4eac\u8d38\u6613\u516c\u53f8"),
             text(repeat("\u4e2d\u6587 and English, ", 90))});
  // Every character here is at or below U+00FF. Both values therefore compress to one byte per
  // character with no 0x00 switch, and the null Notes is a null memo beside them.
  t.add_row({num(4), text("\u00c2\u00a35 \u00c3\u00a9 \u00c2\u00a9"),
             text("\u00e4\u00e4kk\u00f6si\u00e4"), NUL});
  // Compression is kept only when it is shorter. "v" compresses to FF FE 76, three bytes against
  // two in UTF-16, and "ok" gives four against four, so both stay UTF-16. "more" takes six bytes
  // against eight and is compressed.
  t.add_row({num(5), text("v"), text("ok"), text("more")});
  // U+1F600 becomes the surrogates D83D DE00, and DE00 is stored with a first byte of 0x00, so
  // Name cannot be compressed. U+1F609 gives DE09 and can be. Notes holds the empty text, not a
  // null.
  t.add_row({num(6), text("Smile \U0001F600 ok"), text("Smile \U0001F609 ok"), text("")});
  // U+4E00 and U+0100 each have a code unit stored with a leading 0x00 byte, so this Plain value
  // has no compressed form.
  t.add_row({num(7), text("Wink \U0001F609 ok"), text("\u4e00 and \u0100"), text("")});
  return {"jet4-compressed-text",
          "Jet 4 text and memo compressed with runs of UTF-16 between 0x00 switches, beside "
          "values Access keeps uncompressed",
          std::move(db),
          {}};
}

// Jet 3 keeps variable-length offsets in one byte, so a row longer than 256 bytes needs jump
// entries. The values are sized to put column boundaries just before, across and after bytes 256
// and 512.
FormSample jet3_jumps() {
  Database db(Format::Jet3);
  // One-byte offsets: after 5 bytes of count and Id, A starts at 5.
  auto& t = db.add_table("Jumps", {{"Id", Type::Long},
                                   {"A", Type::Text, 255},
                                   {"B", Type::Text, 60},
                                   {"C", Type::Text, 20},
                                   {"D", Type::Text, 255},
                                   {"E", Type::Text, 40},
                                   {"F", Type::Memo},
                                   {"G", Type::Text, 20}});
  // 29 lower-case letters and a final capital, 30 in all. In row 1, A runs from 5 to 245, B from
  // 245 to 275 across byte 256, D from 275 to 505, and E from 505 to 525 across byte 512.
  const std::string b30 = repeat("b", 29) + "B";
  // B crosses byte 256 and the null C holds the first jump entry; E crosses
  // byte 512 and the null F holds the second.
  t.add_row({num(1), text(repeat("a", 240)), text(b30), NUL, text(repeat("d", 230)),
             text(repeat("e", 19) + "E"), NUL, NUL});
  // A present column at the jump.
  t.add_row({num(2), text(repeat("a", 250)), text(repeat("b", 10)), text("c at the jump"), NUL,
             text("tail"), NUL, NUL});
  // The last value crosses: the jump entry names the end of the data.
  t.add_row({num(3), text(repeat("a", 240)), NUL, NUL, NUL, NUL, NUL, text(repeat("g", 19) + "G")});
  // Only the row's own tail reaches past byte 256.
  t.add_row({num(4), text(repeat("a", 245)), NUL, NUL, NUL, NUL, NUL, NUL});
  // A memo held in the row across bytes 256 and 512: both entries name G.
  t.add_row({num(5), text("x"), NUL, NUL, NUL, NUL, text(repeat("memo ", 120)), text("after")});
  // The empty B is a present value of zero length, beside the null C, D, E and F.
  t.add_row({num(6), text("short"), text(""), NUL, NUL, NUL, NUL, text("g")});

  // A fixed area longer than 256 bytes: the first jump entry is 0.
  std::vector<Column> cols;
  // Forty Double columns take 40 × 8 = 320 bytes of fixed data, already past byte 256 before any
  // text.
  for (int i = 0; i < 40; ++i) cols.push_back({"N" + std::to_string(i), Type::Double});
  cols.push_back({"Note", Type::Text, 20});
  cols.push_back({"Tail", Type::Text, 20});
  auto& wide = db.add_table("WideFixed", cols);
  for (int r = 0; r < 2; ++r) {
    std::vector<Value> row;
    // Row 1's fifth double is 1 × 100 + 4 + 0.5 = 104.5; no two cells in the table are equal.
    for (int i = 0; i < 40; ++i) row.push_back(real(r * 100 + i + 0.5));
    row.push_back(r == 0 ? text("past the jump") : NUL);
    row.push_back(text("tail " + std::to_string(r)));
    wide.add_row(std::move(row));
  }
  WriteOptions options;
  // Row 5's memo is 120 copies of "memo ", 600 characters, which is under this limit of 1000.
  options.inline_limit = 1000;
  return {"jet3-jump-table",
          "Jet 3 rows laid out contiguously: values across 256-byte jumps, null and present "
          "columns at jump entries, an entry naming the end of the data, entries of 0xFF, a "
          "value across two jumps and a fixed area past the first",
          std::move(db), options};
}

// A Ledger table in either format, with live rows on both sides of 25 rows placed as Freed.
// access_form_samples calls it for each format, both with and without map pages.
FormSample freed_pages(Format format, bool map_pages) {
  Database db(format);
  auto& t = db.add_table("Ledger",
                         {{"Id", Type::Long}, {"Amount", Type::Money}, {"Note", Type::Text, 255}});
  // A note is a short label plus 160 dashes. Id 1's live note has 173 characters and id 25's stale
  // note has 175, both under the column's 255.
  auto note = [](int id, const char* what) {
    return text(std::string(what) + " entry " + std::to_string(id) + " " + repeat("-", 160));
  };
  // Money is held in ten-thousandths, so id 3's 30000 is 3.0000. With no Format property, the
  // expected file shows the raw integer 30000.
  for (int id = 1; id <= 30; ++id) t.add_row({num(id), num(id * 10000), note(id, "live")});
  // What Access leaves on pages it has freed: old copies of rows, stale
  // amounts and ids that are live elsewhere.
  for (int id = 1; id <= 25; ++id)
    t.add_row({num(id), num(-id * 10000), note(id, "stale")}, Placement::Freed);
  for (int id = 31; id <= 60; ++id) t.add_row({num(id), num(id * 10000), note(id, "live")});
  WriteOptions options;
  // Only the map-pages variant changes inline_map_pages, setting it to 0; the inline variant keeps
  // the default options.
  if (map_pages) options.inline_map_pages = 0;
  const std::string jet = format == Format::Jet3 ? "jet3" : "jet4";
  return {jet + "-freed-pages-" + (map_pages ? "map-pages" : "inline-map"),
          "Pages that still name the table as owner and hold stale rows, between the table's "
          "live pages but left out of its usage map (" +
              std::string(map_pages ? "a map of bitmap pages" : "an inline bitmap") + ")",
          std::move(db), options};
}

FormSample added_columns_jet4() {
  Database db(Format::Jet4);
  auto& t = db.add_table("Table1", {{"id", Type::Long}, {"id2", Type::Long}});
  // Written while the table had no variable-length column: the row's offset
  // list is empty and its variable count 0.
  t.add_row({num(1), num(2)});
  t.add_row({num(7), num(8)});
  // add_column pads the rows already written with a null and leaves their held-column count at
  // two. The expected file therefore shows null in data and data2 for ids 1 and 7.
  t.add_column({"data", Type::Text, 100});
  t.add_column({"data2", Type::Text, 100});
  t.add_row({num(9), num(10), text("baz"), text("baz2")});
  // Nine columns: the null mask grows to two bytes.
  t.add_column({"late", Type::Long});
  t.add_column({"more", Type::Text, 50});
  t.add_column({"Flag", Type::Boolean});
  t.add_column({"notes", Type::Memo});
  t.add_column({"when", Type::DateTime});
  // This date is day 45351 plus 0.354166…, and it reads back as "2024-02-29 08:30:00".
  t.add_row({num(11), num(12), text("q"), NUL, num(13), text("more"), Value(true), text("memo"),
             real(date_value(2024, 2, 29, 8, 30))});
  t.add_row({num(14), num(15), NUL, text("r"), NUL, NUL, Value(false), NUL, NUL});
  return {"jet4-columns-added-after-rows",
          "Jet 4 rows written before columns were added: fewer columns in the row, a smaller "
          "null mask, fewer variable-length offsets down to none",
          std::move(db),
          {}};
}

FormSample added_columns_jet3() {
  Database db(Format::Jet3);
  auto& t = db.add_table("Table1", {{"A", Type::Text, 50},
                                    {"B", Type::Text, 100},
                                    {"C", Type::Byte},
                                    {"D", Type::Int},
                                    {"E", Type::Long},
                                    {"F", Type::Double},
                                    {"G", Type::DateTime},
                                    {"H", Type::Money}});
  t.add_row({text("a"), text("b"), num(0), num(0), num(0), real(0.0),
             real(date_value(1981, 12, 12)), num(0)});
  t.add_row({text("abcdefg"), text("hijklmnop"), num(2), num(222), num(333333333), real(444.555),
             real(date_value(1974, 9, 21)), num(35000)});
  // Nine columns: rows from here on carry a two-byte null mask.
  t.add_column({"I", Type::Text, 50});
  t.add_row({text("new"), text("row"), num(2), num(222), num(333333333), real(444.555),
             real(date_value(1974, 9, 21)), num(35000), text("x")});
  // Two more columns make eleven. Earlier rows hold eight or nine columns, and their missing K
  // reads as null, not false.
  t.add_column({"J", Type::Long});
  t.add_column({"K", Type::Boolean});
  t.add_row({text("newer"), NUL, num(3), num(-3), NUL, real(-1.5), NUL, num(-5000), NUL, num(42),
             Value(true)});

  auto& counts = db.add_table("Counts", {{"N", Type::Long}, {"M", Type::Int}});
  counts.add_row({num(1), num(10)});
  // M is null by value here, and Label is null because it was added after this row; both read as
  // null.
  counts.add_row({num(2), NUL});
  counts.add_column({"Label", Type::Text, 20});
  counts.add_row({num(3), num(30), text("three")});
  return {"jet3-columns-added-after-rows",
          "Jet 3 rows written before columns were added: fewer columns in the row, a null mask "
          "of one byte where later rows have two, fewer variable-length offsets down to none",
          std::move(db),
          {}};
}

FormSample old_dates(Format format) {
  Database db(format);
  auto& t = db.add_table("Dates", {{"Id", Type::Long}, {"When", Type::DateTime}});
  // -1.25 and -1.0 read as 1899-12-29 06:00:00 and 00:00:00. -0.5 has a whole part of zero and
  // reads as 1899-12-30 12:00:00, and -1.1 reads as 1899-12-29 02:24:00. Year 99 reads as
  // "(Invalid Date)", 0.0 as "(Empty Date)", and 2.5 as 1900-01-01 12:00:00.
  const double values[] = {-1.25,
                           -0.5,
                           -1.0,
                           -1.1,
                           date_value(1850, 6, 1, 12, 30, 15),
                           date_value(1899, 12, 29, 23, 59, 59),
                           date_value(1066, 10, 14, 9),
                           date_value(100, 1, 1),
                           date_value(99, 12, 31, 12),
                           0.0,
                           2.5};
  std::int64_t id = 0;
  for (double v : values) t.add_row({num(++id), real(v)});
  t.add_row({num(++id), NUL});
  const std::string jet = format == Format::Jet3 ? "jet3" : "jet4";
  return {jet + "-dates-before-1899",
          "Dates before 1899-12-30: whole days counted down, the time of day added to the "
          "magnitude, down to year 100 and one day before",
          std::move(db),
          {}};
}

// Jet 3 names and text outside ASCII but inside Windows-1252. add_table encodes each column name
// to single bytes and throws on any character that code page lacks.
FormSample windows_names() {
  Database db(Format::Jet3);
  auto& t = db.add_table("Gr\u00f6\u00dfe", {{"\u00c4", Type::Text, 30},
                                             {"Gr\u00f6\u00dfe", Type::Long},
                                             {"Prix \u20ac", Type::Money, 0, 0, 18, "Standard"},
                                             {"Notiz \u2013 \u201ckurz\u201d", Type::Text, 60}});
  // Money 12345000 under "Standard" is 1234.5 units; fixed to two places and grouped, it reads as
  // "1,234.50".
  t.add_row({text("Gr\u00fc\u00dfe"), num(1), num(12345000),
             text("\u2013 \u201c\u00c4\u201d \u20ac \u2019s")});
  // Bytes that also read as UTF-8 (C3 A9) stay two Windows-1252 characters.
  t.add_row(
      {text("\u00c3\u00a9"), num(2), num(0), text("\u0160 \u017d \u0153 \u2122 \u2026 \u00ff")});
  t.add_row({NUL, num(3), NUL, NUL});
  return {"jet3-windows-names",
          "Jet 3 table and column names in Windows-1252, beside text of the same code page",
          std::move(db),
          {}};
}

FormSample jet3_money_formats() {
  Database db(Format::Jet3);
  auto& t = db.add_table("Money", {{"Amount", Type::Money},
                                   {"Standard", Type::Money, 0, 0, 18, "Standard"},
                                   {"Dollars", Type::Money, 0, 0, 18, "$#,##0.00;($#,##0.00)"},
                                   {"Fixed", Type::Money, 0, 0, 18, "Fixed"},
                                   {"Percent", Type::Money, 0, 0, 18, "Percent"},
                                   {"Euro", Type::Money, 0, 0, 18, "\u20ac#,##0.00"},
                                   {"General", Type::Money, 0, 0, 18, "General Number"},
                                   {"Scientific", Type::Money, 0, 0, 18, "Scientific"}});
  // For 123456789, which is 12345.6789 units: Amount reads "123456789" with no format; Standard
  // and Fixed read "12,345.68"; Dollars reads "$12,345.68"; Percent reads "1234567.89%"; General
  // reads "12,345.7"; Scientific reads "1.23e+04".
  for (std::int64_t amount : {std::int64_t{123456789}, std::int64_t{-12345000}, std::int64_t{0}})
    t.add_row({num(amount), num(amount), num(amount), num(amount), num(amount), num(amount),
               num(amount), num(amount)});
  std::vector<Value> nulls(8);
  t.add_row(std::move(nulls));
  return {"jet3-money-formats",
          "Jet 3 money columns with Format properties in a Jet 3 property blob (single-byte "
          "names and values)",
          std::move(db),
          {}};
}

}  // namespace

// Twelve samples in a fixed order: the freed-page samples come as four, and the old dates come as
// two, one per format.
std::vector<FormSample> access_form_samples() {
  std::vector<FormSample> out;
  out.push_back(compressed_text());
  out.push_back(jet3_jumps());
  for (Format format : {Format::Jet4, Format::Jet3})
    for (bool map_pages : {false, true}) out.push_back(freed_pages(format, map_pages));
  out.push_back(added_columns_jet4());
  out.push_back(added_columns_jet3());
  out.push_back(old_dates(Format::Jet4));
  out.push_back(old_dates(Format::Jet3));
  out.push_back(windows_names());
  out.push_back(jet3_money_formats());
  return out;
}

// Writes each sample as NAME.mdb with NAME.mdb.expected.jsonl beside it, and returns both paths
// for each sample, the database first.
std::vector<std::filesystem::path> write_form_samples(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::vector<std::filesystem::path> written;
  for (const auto& sample : access_form_samples()) {
    const auto file = dir / (sample.name + ".mdb");
    sample.database.write(file, sample.options);
    auto expected = file;
    // += appends to the file name and keeps ".mdb" in it, where replace_extension would drop it.
    expected += ".expected.jsonl";
    sample.database.write_expected(expected);
    written.push_back(file);
    written.push_back(expected);
  }
  return written;
}

}  // namespace jetforge
