// Databases that hold every column type and every storage form the writer
// knows, and the mdbtools programs run as black boxes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jetforge/jetforge.h"
#include "platform/platform.h"
#include "testsupport.h"

namespace jetforge::testing {

inline std::string repeat_text(std::size_t n, const std::string& unit) {
  // unit is repeated until n bytes are reached and the result is then cut to exactly n, so
  // repeat_text(5, "ab") gives "ababa"; n counts bytes, not characters.
  std::string out;
  while (out.size() < n) out += unit;
  out.resize(n);
  return out;
}

inline Bytes pattern_bytes(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Each byte is 1 + (7i + seed) mod 250, so it always lies between 1 and 250 and is never zero;
  // seed 3 starts 4, 11, 18.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(1 + (i * 7 + seed) % 250);
  return b;
}

inline Guid sample_guid(std::uint8_t first) {
  Guid g{};
  // Byte i is first + 17i, wrapping at 256, so first 0 gives 0, 17, 34 and so on up to 255.
  for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(first + i * 17);
  return g;
}

// Every type, null and empty values, inline, one-record and chained long
// values, compressed and uncompressed text, deleted and moved rows, rows
// over 256 bytes, enough rows for several pages, a definition over several
// pages and a table without variable-length columns.
inline Database every_form(Format format) {
  // Jet 4 gets an extra Numeric column, Qty, at the end along with its Decimal cell, and each
  // format gets wide text its own code page can hold.
  const bool jet4 = format == Format::Jet4;
  Database db(format);
  // These positions are the cell positions of every row: index 0 is Flag and index 11 is Name,
  // which the all-null row below relies on.
  std::vector<Column> cols = {
      {"Flag", Type::Boolean},
      {"Small", Type::Byte},
      {"Count", Type::Int},
      {"Big", Type::Long},
      {"Amount", Type::Money},
      {"Priced", Type::Money, 0, 0, 18, "Standard"},
      {"Dollars", Type::Money, 0, 0, 18, "$#,##0.00;($#,##0.00)"},
      {"Ratio", Type::Single},
      {"Measure", Type::Double},
      {"When", Type::DateTime},
      {"Blob", Type::Binary, 64},
      {"Name", Type::Text, 120},
      {"Plain", Type::Text, 120, 0, 18, "", false},
      {"Picture", Type::Ole},
      {"Notes", Type::Memo},
      {"Key", Type::Guid},
  };
  if (jet4) cols.push_back({"Qty", Type::Numeric, 0, 4, 18});
  auto& t = db.add_table("Every Form", cols);
  const std::string accented = "Caf\u00e9 M\u00fcller";
  const std::string wide = jet4 ? "\u4e2d\u6587 \u0101 \u00e9 \u2014 Ōtaki"
                                : "na\u00efve \u00e0 la carte \u2013 \u201c\u20ac5\u201d \u2019s";
  // Cells vary with i through moduli so the rows differ. Small cycles through 0, 200, 255, 7;
  // Count is -3 for i 3 but 400 for i 4; and the day is 1 + i mod 28, so every date exists. Blob
  // lengths stay between 1 and 60, within the 64 declared.
  auto row = [&](int i, Value notes, Value picture, std::string name) {
    std::vector<Value> r = {
        Value(i % 2 == 0),
        Value(std::int64_t{std::vector<std::int64_t>{0, 200, 255, 7}[i % 4]}),
        Value(std::int64_t{i % 3 == 0 ? -i : i * 100}),
        Value(std::int64_t{i % 5 == 0 ? -2000000000 + i : 123456 * i}),
        Value(std::int64_t{i % 2 ? -123456789 : 123400 * i}),
        Value(std::int64_t{i % 4 == 0 ? 0 : 123456780 + i}),
        Value(std::int64_t{i % 3 == 0 ? -12345000 : 5 + i}),
        Value(i % 2 ? 0.1 : 2.5 * i),
        Value(i % 2 ? -1.0 / 3.0 : 1e10 + i),
        Value(date_value(2024, 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60)),
        Value(pattern_bytes(1 + i % 60, static_cast<std::uint8_t>(i))),
        Value(std::move(name)),
        Value(i % 3 ? accented + " " + std::to_string(i) : "plain ascii " + std::to_string(i)),
        std::move(picture),
        std::move(notes),
        Value(sample_guid(static_cast<std::uint8_t>(i))),
    };
    // The Decimal is negative for odd i and holds 125000 + 2500i at scale 4, so i 2 gives 13.0000.
    if (jet4)
      r.push_back(Value(Decimal{i % 2 == 1, static_cast<unsigned __int128>(125000 + 2500 * i)}));
    return r;
  };
  const Value nul = std::monostate{};
  t.add_row(row(0, Value(std::string("short memo")), Value(Bytes{9, 8, 7}), "first"));
  {
    // Only Flag and Name are set here; every other cell keeps its default-constructed value.
    std::vector<Value> nulls(cols.size());
    nulls[0] = false;
    nulls[11] = std::string();  // empty text, not null
    t.add_row(std::move(nulls));
  }
  // Memo and OLE cells of 1500 to 10000 bytes give the one-record and chained long values.
  t.add_row(
      row(2, Value(repeat_text(1500, "one record memo ")), Value(pattern_bytes(1800, 3)), wide));
  t.add_row(row(3, Value(repeat_text(9000, "chained memo text ")), Value(pattern_bytes(10000, 4)),
                accented));
  t.add_row(row(4, Value(std::string("deleted")), nul, "this row is deleted"), Placement::Deleted);
  t.add_row(
      row(5, Value(jet4 ? repeat_text(2600, "\u4e2d\u6587 ") : repeat_text(2600, "\u00e9t\u00e9 ")),
          Value(Bytes{0x89, 0x50, 0x4E, 0x47}), repeat_text(110, "moved behind a pointer ")),
      Placement::Moved);
  // Enough rows for several pages, with more moved and deleted ones among
  // them; long text makes rows of more than 256 bytes.
  for (int i = 6; i < 260; ++i) {
    // Every 23rd row is moved and every 31st deleted. No i below 260 is a multiple of both, so the
    // order of the tests never decides, and the loop gives 11 moved and 8 deleted rows.
    Placement p = i % 23 == 0   ? Placement::Moved
                  : i % 31 == 0 ? Placement::Deleted
                                : Placement::InPlace;
    // Notes go on every fourth row and a picture on every ninth. The name length i mod 120 makes
    // the names of rows 120 and 240 empty text.
    Value notes = i % 4 == 0 ? Value(repeat_text(40 + i, "memo ")) : nul;
    t.add_row(row(i, notes, i % 9 == 0 ? Value(pattern_bytes(30, 1)) : nul,
                  repeat_text(static_cast<std::size_t>(i % 120), "row text ")),
              p);
  }

  std::vector<Column> wide_cols;
  // Ninety columns with long names give a definition spread over several pages; their types cycle
  // through Text, Long and Boolean.
  for (int c = 0; c < 90; ++c)
    wide_cols.push_back({"A rather long column name number " + std::to_string(c),
                         c % 3 == 0   ? Type::Text
                         : c % 3 == 1 ? Type::Long
                                      : Type::Boolean,
                         20});
  auto& wide_table = db.add_table("Wide", wide_cols);
  for (int r = 0; r < 3; ++r) {
    std::vector<Value> values;
    for (int c = 0; c < 90; ++c) {
      if (c % 3 == 0)
        values.push_back(std::string("r") + std::to_string(r) + "c" + std::to_string(c));
      else if (c % 3 == 1)
        values.push_back(std::int64_t{r * 1000 + c});
      else
        values.push_back((r + c) % 2 == 0);
    }
    wide_table.add_row(std::move(values));
  }

  // This table has only fixed-length columns, with 1500 rows to fill several pages.
  auto& fixed =
      db.add_table("Fixed", {{"N", Type::Long}, {"Half", Type::Double}, {"On", Type::Boolean}});
  for (int i = 0; i < 1500; ++i) fixed.add_row({std::int64_t{i}, i * 0.5, i % 3 == 0});
  // This table has a column but no rows.
  db.add_table("Empty", {{"Nothing", Type::Text, 10}});
  return db;
}

// "jet3-jump-table" -> "Jet3JumpTable", for test names.
inline std::string test_name(const std::string& sample) {
  std::string out;
  bool upper = true;
  // Hyphens are dropped and make the next letter upper case, as the start does; only ASCII lower
  // case changes, so "zero-column-count" becomes "ZeroColumnCount".
  for (char c : sample) {
    if (c == '-') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

inline std::string run(const std::vector<std::string>& argv) {
  auto result = quillfeed::platform::run_child(argv);
  // A nonzero exit is recorded as a failure, but the output is still returned so the caller's
  // checks go on.
  EXPECT_EQ(result.exit_code, 0) << argv[0] << ": " << result.err;
  return result.out;
}

inline std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Empty pieces between separators are kept but a trailing one is dropped, so a, sep, sep, b, sep
  // gives a, an empty piece and b; empty text gives no pieces.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

using quillfeed::testing::mdb_export;

}  // namespace jetforge::testing

namespace jetforge {
// GoogleTest finds PrintTo through argument-dependent lookup in FormSample's namespace, so each
// parameter prints as its name instead of raw bytes.
inline void PrintTo(const FormSample& sample, std::ostream* os) { *os << sample.name; }
}  // namespace jetforge
