// The expected readings the writer puts beside its files, in the form of the
// corpus's expected files.
#include <gtest/gtest.h>

#include "jetforge/jetforge.h"

namespace jetforge {
namespace {

// Each Known case is a column, a cell, and the exact JSON text that expected_json must return for
// them.
struct Known {
  Column column;
  Value value;
  std::string json;
};

TEST(ExpectedJson, CellsReadAsTheCorpusWritesThem) {
  // A null Boolean reads as false, while other null cells read as null, as the first cases show.
  const Value nul = std::monostate{};
  // With this Format, -12345000 is -1234.5 and prints as $-1,234.50, with the sign after the
  // dollar rather than in parentheses; 5 is 0.0005 and rounds to $0.00.
  const std::string dollar = "$#,##0.00;($#,##0.00)";
  // Money without a Format, or with Currency, gives the raw integer, while Standard turns
  // 123456780 into 12345.678 and prints 12,345.68. A Single 0.1 shows the float's own digits. A
  // date of 0.1 days is 2.4 hours, so 02:24:00; 0.0 is (Empty Date), and year 99 or 2958466.0 is
  // (Invalid Date). Numeric with scale 4 prints 125000 as 12.5000 and zero as 0, while scale 0
  // keeps a trailing point in 123. Control characters are escaped, but UTF-8 text is kept as it
  // is.
  const std::vector<Known> cases = {
      {{"b", Type::Boolean}, Value(true), "true"},
      {{"b", Type::Boolean}, nul, "false"},
      {{"n", Type::Byte}, Value(std::int64_t{200}), "200"},
      {{"n", Type::Long}, nul, "null"},
      {{"m", Type::Money}, Value(std::int64_t{123400}), "123400"},
      {{"m", Type::Money, 0, 0, 18, "Standard"}, Value(std::int64_t{123456780}), "\"12,345.68\""},
      {{"m", Type::Money, 0, 0, 18, "Standard"}, Value(std::int64_t{0}), "\"0.00\""},
      {{"m", Type::Money, 0, 0, 18, dollar}, Value(std::int64_t{-12345000}), "\"$-1,234.50\""},
      {{"m", Type::Money, 0, 0, 18, dollar}, Value(std::int64_t{5}), "\"$0.00\""},
      {{"m", Type::Money, 0, 0, 18, dollar}, Value(std::int64_t{123456789}), "\"$12,345.68\""},
      {{"m", Type::Money, 0, 0, 18, "General Number"},
       Value(std::int64_t{123456789}),
       "\"12,345.7\""},
      {{"m", Type::Money, 0, 0, 18, "Scientific"}, Value(std::int64_t{123456789}), "\"1.23e+04\""},
      {{"m", Type::Money, 0, 0, 18, "Percent"}, Value(std::int64_t{1234}), "\"12.34%\""},
      {{"m", Type::Money, 0, 0, 18, "Currency"}, Value(std::int64_t{123400}), "\"123400\""},
      {{"s", Type::Single}, Value(0.1), "0.10000000149011612"},
      {{"d", Type::Double}, Value(0.06), "0.06"},
      {{"d", Type::Double}, Value(0.0), "0.0"},
      {{"d", Type::Double}, Value(114337.875), "114337.875"},
      {{"t", Type::DateTime},
       Value(date_value(2024, 3, 15, 10, 20, 30, 250000)),
       "\"2024-03-15 10:20:30.250000\""},
      {{"t", Type::DateTime},
       Value(date_value(2024, 1, 31, 23, 59, 59, 990000)),
       "\"2024-01-31 23:59:59.990000\""},
      {{"t", Type::DateTime}, Value(45292.5), "\"2024-01-01 12:00:00\""},
      {{"t", Type::DateTime}, Value(0.1), "\"1899-12-30 02:24:00\""},
      {{"t", Type::DateTime}, Value(0.0), "\"(Empty Date)\""},
      {{"t", Type::DateTime}, Value(-1.0), "\"1899-12-29 00:00:00\""},
      {{"t", Type::DateTime}, Value(-1.25), "\"1899-12-29 06:00:00\""},
      {{"t", Type::DateTime}, Value(-0.5), "\"1899-12-30 12:00:00\""},
      {{"t", Type::DateTime},
       Value(date_value(1850, 6, 1, 12, 30, 15, 500000)),
       "\"1850-06-01 12:30:15.500000\""},
      {{"t", Type::DateTime}, Value(date_value(100, 1, 1)), "\"0100-01-01 00:00:00\""},
      {{"t", Type::DateTime}, Value(date_value(99, 12, 31, 23)), "\"(Invalid Date)\""},
      {{"t", Type::DateTime}, Value(date_value(9999, 12, 31, 12)), "\"9999-12-31 12:00:00\""},
      {{"t", Type::DateTime}, Value(2958466.0), "\"(Invalid Date)\""},
      {{"x", Type::Binary}, Value(Bytes{0x00, 0x00, 0x01, 0x00}), "{\"hex\": \"00000100\"}"},
      {{"x", Type::Ole}, Value(Bytes{0x89, 0x50, 0x4E, 0x47}), "{\"hex\": \"89504e47\"}"},
      {{"x", Type::Text}, Value(std::string()), "\"\""},
      {{"x", Type::Text},
       Value(std::string("Said \"hi\"\t\\ \xe4\xb8\xad\x01")),
       "\"Said \\\"hi\\\"\\t\\\\ \xe4\xb8\xad\\u0001\""},
      {{"x", Type::Memo}, Value(std::string("a\r\nb")), "\"a\\r\\nb\""},
      {{"g", Type::Guid},
       Value(Guid{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
       "\"00010203-0405-0607-0809-0a0b0c0d0e0f\""},
      {{"q", Type::Numeric, 0, 4}, Value(Decimal{false, 125000}), "\"12.5000\""},
      {{"q", Type::Numeric, 0, 4}, Value(Decimal{false, 1}), "\"0.0001\""},
      {{"q", Type::Numeric, 0, 4}, Value(Decimal{true, 30000}), "\"-3.0000\""},
      {{"q", Type::Numeric, 0, 4}, Value(Decimal{false, 0}), "\"0\""},
      {{"q", Type::Numeric, 0, 4},
       Value(Decimal{false, 999999999999999999}),
       "\"99999999999999.9999\""},
      {{"q", Type::Numeric, 0, 0}, Value(Decimal{false, 123}), "\"123.\""},
  };
  // The streamed message names the column and the expected text, so a failure shows which case
  // broke.
  for (const auto& k : cases)
    EXPECT_EQ(expected_json(k.column, k.value), k.json) << k.column.name << " " << k.json;
}

// Before 1899-12-30 Access counts the days down and adds the time of day to
// the magnitude.
TEST(DateValue, MomentsBeforeTheEpochCountDownWithTheTimeAdded) {
  // For 1899-12-29 06:00, the day before the epoch gives -1, and 06:00 adds 0.25 of a day to the
  // magnitude, so the result is -1.25 rather than -0.75. From 1899-12-30 on, the time is added as
  // usual, so 1899-12-31 18:00 is 1.75.
  EXPECT_EQ(date_value(1899, 12, 29, 6), -1.25);
  EXPECT_EQ(date_value(1899, 12, 30, 6), 0.25);
  EXPECT_EQ(date_value(1899, 12, 31, 18), 1.75);
  EXPECT_EQ(date_value(1899, 12, 28), -2.0);
}

// Tables come out in the order they were added, each as a header object with its column names,
// followed by one array per row that is still live.
TEST(ExpectedJson, FileHoldsAHeaderLineAndOneArrayPerLiveRow) {
  Database db(Format::Jet4);
  auto& t = db.add_table("GRLedger", {{"EntryNo", Type::Long}, {"Narration", Type::Text, 40}});
  t.add_row({std::int64_t{1}, std::string("first")});
  // The deleted row leaves no line, the moved row still gives [3, null], and the Empty table gives
  // only its header.
  t.add_row({std::int64_t{2}, std::string("gone")}, Placement::Deleted);
  t.add_row({std::int64_t{3}, std::monostate{}}, Placement::Moved);
  db.add_table("Empty", {{"A", Type::Int}});
  EXPECT_EQ(db.expected_jsonl(),
            "{\"table\": \"GRLedger\", \"columns\": [\"EntryNo\", \"Narration\"]}\n"
            "[1, \"first\"]\n"
            "[3, null]\n"
            "{\"table\": \"Empty\", \"columns\": [\"A\"]}\n");
}

TEST(Values, CellsThatColumnsCannotHoldAreRefused) {
  Database db(Format::Jet3);
  auto& t = db.add_table("T", {{"Code", Type::Text, 3}, {"Small", Type::Byte}});
  // Each of these four is refused inside add_row: text longer than the declared 3, 256 beyond the
  // range of a Byte, a double in a Byte column, and a row with too few values.
  EXPECT_THROW(t.add_row({std::string("toolong"), std::int64_t{1}}), Error);
  EXPECT_THROW(t.add_row({std::string("ok"), std::int64_t{256}}), Error);
  EXPECT_THROW(t.add_row({std::string("ok"), 1.5}), Error);
  EXPECT_THROW(t.add_row({std::string("ok")}), Error);
  t.add_row({std::string("\xe4\xb8\xad"), std::int64_t{1}});  // Jet 3 has no such character
  // add_row accepts the character that Jet 3's code page lacks; it is refused only when the
  // database is built.
  EXPECT_THROW(db.build(), Error);
  Database numeric(Format::Jet3);
  numeric.add_table("N", {{"Qty", Type::Numeric, 0, 4}});
  // A Numeric column is refused for Jet 3 at build time, which is why every_form adds Qty only for
  // Jet 4.
  EXPECT_THROW(numeric.build(), Error);
}

}  // namespace
}  // namespace jetforge
