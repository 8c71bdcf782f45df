// Every table of every corpus file, and the SoftTrade folder against the
// values its writer recorded.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "expected_files.h"
#include "jetcask/jetcask.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using jetcask::Value;
using nlohmann::json;

// Lowercase hex, two digits per byte with the high nibble first, which is how the expected files
// spell byte values under a "hex" key; for example, a byte 0x3A gives "3a".
std::string hex(const jetcask::ByteString& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (std::byte x : b) {
    s += digits[std::to_integer<unsigned>(x) >> 4];
    s += digits[std::to_integer<unsigned>(x) & 15];
  }
  return s;
}

// Whether a parsed value is the expected JSON value (numbers as numbers).
bool same(const Value& v, const json& e) {
  // Each kind must match both the variant alternative and the value, so a JSON integer never
  // matches a double. Arrays, and objects without "hex", never match.
  if (e.is_null()) return std::holds_alternative<std::monostate>(v);
  if (e.is_boolean()) return std::holds_alternative<bool>(v) && std::get<bool>(v) == e.get<bool>();
  if (e.is_number_integer())
    return std::holds_alternative<std::int64_t>(v) &&
           std::get<std::int64_t>(v) == e.get<std::int64_t>();
  if (e.is_number_float())
    return std::holds_alternative<double>(v) && std::get<double>(v) == e.get<double>();
  if (e.is_string())
    return std::holds_alternative<std::string>(v) &&
           std::get<std::string>(v) == e.get<std::string>();
  if (e.is_object() && e.contains("hex"))
    return std::holds_alternative<jetcask::ByteString>(v) &&
           hex(std::get<jetcask::ByteString>(v)) == e["hex"].get<std::string>();
  return false;
}

// Spells a value for failure messages: strings in quotes, byte strings as hex, and the remaining
// alternatives, numbers in every expected file, through std::to_string.
std::string show(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "null";
        else if constexpr (std::is_same_v<T, bool>)
          return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>)
          return '"' + x + '"';
        else if constexpr (std::is_same_v<T, jetcask::ByteString>)
          return "hex " + hex(x);
        else
          return std::to_string(x);
      },
      v);
}

class SoftTradeFile : public ::testing::TestWithParam<std::string> {};

TEST_P(SoftTradeFile, EveryValueIsTheRecordedOne) {
  // Compares the table names as sets, then checks each expected table's column set, row count and
  // every cell. The ASSERTs stop the whole test at the first table whose shape differs.
  fs::path path = quillfeed::testing::corpus_dir() / "softtrade" / GetParam();
  auto expected = quillfeed::testing::read_expected(path.string() + ".expected.jsonl");
  jetcask::Jetcask db(path);

  auto names = db.table_names();
  std::set<std::string> expected_names;
  for (const auto& [name, t] : expected) expected_names.insert(name);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected_names);

  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    jetcask::Table got = db.parse_table(name);
    std::set<std::string> got_columns;
    for (const auto& [column, values] : got.columns()) got_columns.insert(column);
    ASSERT_EQ(got_columns, std::set<std::string>(want.columns.begin(), want.columns.end()));
    ASSERT_EQ(got.row_count(), want.rows.size());
    int mismatches = 0;
    for (std::size_t c = 0; c < want.columns.size(); ++c) {
      // find cannot return null here, because the column sets were just asserted equal.
      const auto& values = *got.find(want.columns[c]);
      ASSERT_EQ(values.size(), want.rows.size()) << want.columns[c];
      for (std::size_t r = 0; r < want.rows.size(); ++r) {
        // Only the first ten mismatches of a table are printed one by one, but all of them are
        // counted for the final check.
        if (!same(values[r], want.rows[r][c]) && ++mismatches <= 10)
          ADD_FAILURE() << "row " << r << " column " << want.columns[c] << ": got "
                        << show(values[r]) << ", expected " << want.rows[r][c].dump();
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, SoftTradeFile,
                         ::testing::Values("AcMast.mdb", "STMast.mdb", "STTran24.mdb",
                                           "ACTran24.mdb", "STTran25.mdb", "ACTran25.mdb"));

// Every .mdb in the real corpus must list tables and parse each catalog entry to a non-empty
// table. The count pins the corpus at 16 files, so a missing file fails the test instead of being
// skipped silently.
TEST(RealFiles, EveryCatalogTableParses) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(quillfeed::testing::corpus_dir() / "real")) {
    if (entry.path().extension() != ".mdb") continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    jetcask::Jetcask db(entry.path());
    EXPECT_FALSE(db.table_names().empty());
    for (const auto& [name, page] : db.catalog()) {
      SCOPED_TRACE(name);
      jetcask::Table t = db.parse_table(name);
      EXPECT_FALSE(t.empty());
    }
  }
  EXPECT_EQ(files, 16);
}

// Jet 3 text that is not UTF-8 is Windows-1252; the five bytes that code page
// leaves undefined become the control characters of the same number.
TEST(RealFiles, Jet3TextIsWindows1252) {
  jetcask::Jetcask db(quillfeed::testing::corpus_dir() / "real" / "testIndexCodesV1997.mdb");
  jetcask::Table t = db.parse_table("Table14");
  // All the text values of the table go into one string, so each expected piece only has to appear
  // somewhere in it.
  std::string all;
  for (const auto& [column, values] : t.columns())
    for (const auto& v : values)
      if (const auto* s = std::get_if<std::string>(&v)) all += *s;
  for (const char* piece : {"\u20ac", "\u201a", "\u0178", "\u00ff", "\u00a3", "\u0081", "\u009d"})
    EXPECT_NE(all.find(piece), std::string::npos) << piece;
}

TEST(RealFiles, FixedLengthNumericsUseTheColumnScale) {
  for (const char* file : {"fixedNumericTestV2000.mdb", "fixedNumericTestV2003.mdb"}) {
    jetcask::Jetcask db(quillfeed::testing::corpus_dir() / "real" / file);
    jetcask::Table t = db.parse_table("test");
    std::vector<std::string> got;
    // Reads the first row of each column; std::get throws if a value is not text, which fails the
    // test. A scale of zero leaves a trailing point, as in "1.".
    for (const char* c : {"col2", "col3", "col4", "col5", "col6", "col7"})
      got.push_back(std::get<std::string>(t.find(c)->at(0)));
    EXPECT_EQ(got, (std::vector<std::string>{"1.", "0", "0", "4.", "-1.", "1."})) << file;
    EXPECT_EQ(std::get<std::string>(t.find("col1")->at(0)), "some data");
  }
}

TEST(RealFiles, MovedRowsStayAtTheirSlot) {
  jetcask::Jetcask db(quillfeed::testing::corpus_dir() / "real" / "overflowTestV2000.mdb");
  jetcask::Table t = db.parse_table("Table1");
  const auto& data1 = *t.find("data1");
  const auto& data3 = *t.find("data3");
  // Rows keep their slot order, so a row whose data was moved to another page keeps the index of
  // its pointer slot.
  ASSERT_EQ(t.row_count(), 7u);
  EXPECT_EQ(std::get<std::string>(data1[0]), "row1col1");
  EXPECT_EQ(std::get<std::string>(data3[2]), "row3col3");
  EXPECT_EQ(std::get<std::string>(data3[4]), "row5col2");
  EXPECT_EQ(std::get<std::string>(data1[6]), "row7col1");
}

}  // namespace
