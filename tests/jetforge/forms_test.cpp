// The form samples: every row of every table as a reader must give it,
// written out here by hand, against the expected files the writer puts
// beside them; and the bytes that make each sample show its form.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fixtures.h"
#include "testsupport.h"

namespace jetforge::testing {
namespace {

using nlohmann::json;

// Concatenates unit n times, so times("ab", 3) gives "ababab" and an n of 0 gives an empty string;
// the samples use it to write long cell values compactly.
std::string times(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Table name -> its rows, from an expected file.
std::map<std::string, json> expected_tables(const std::string& jsonl) {
  // Keyed by table name, so a later header line with a name already seen replaces the rows
  // gathered for it so far.
  std::map<std::string, json> tables;
  std::string table;
  std::istringstream in(jsonl);
  // Each line is one JSON value. An object is a table header and only its "table" field is read;
  // any other value is a row of the most recent header. A line that is not JSON makes json::parse
  // throw, which fails the test.
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line);
    if (j.is_object()) {
      table = j["table"].get<std::string>();
      tables[table] = json::array();
    } else {
      tables[table].push_back(j);
    }
  }
  return tables;
}

// Sixty rows, each [id, id * 10000, text]; for id 3 that is [3, 30000, "live entry 3 " followed by
// 160 dashes]. The four freed-pages samples share these rows, so they differ only in the file's
// form.
json ledger_rows() {
  json rows = json::array();
  for (int id = 1; id <= 60; ++id)
    rows.push_back({id, id * 10000, "live entry " + std::to_string(id) + " " + times("-", 160)});
  return rows;
}

// The two date samples share these twelve rows. Each value is compared as the exact string the
// reader must give, including the two parenthesised placeholder strings and the null in row 12.
json dates_rows() {
  return json::array({{1, "1899-12-29 06:00:00"},
                      {2, "1899-12-30 12:00:00"},
                      {3, "1899-12-29 00:00:00"},
                      {4, "1899-12-29 02:24:00"},
                      {5, "1850-06-01 12:30:15"},
                      {6, "1899-12-29 23:59:59"},
                      {7, "1066-10-14 09:00:00"},
                      {8, "0100-01-01 00:00:00"},
                      {9, "(Invalid Date)"},
                      {10, "(Empty Date)"},
                      {11, "1900-01-01 12:00:00"},
                      {12, nullptr}});
}

// Two rows of 42 cells each: forty reals r * 100 + i + 0.5 (row 1, cell 5 is 105.5), then a text
// cell present only in row 0 and null in row 1, then "tail 0" or "tail 1".
json wide_fixed_rows() {
  json rows = json::array();
  for (int r = 0; r < 2; ++r) {
    json row = json::array();
    for (int i = 0; i < 40; ++i) row.push_back(r * 100 + i + 0.5);
    row.push_back(r == 0 ? json("past the jump") : json(nullptr));
    row.push_back("tail " + std::to_string(r));
    rows.push_back(row);
  }
  return rows;
}

// Sample name -> table -> rows.
std::map<std::string, std::map<std::string, json>> readings() {
  // These short names only keep the row literals compact. Each key below must equal a sample name
  // from access_form_samples, and each inner key must be a table name in that sample's expected
  // file.
  const json null = nullptr;
  const std::string a = "a";
  return {
      {"jet4-compressed-text",
       {{"Texts",
         json::array({
             {1, "07 \u0438\u044e\u043b\u044c 2016", "07 \u0438\u044e\u043b\u044c 2016",
              "\u041f\u0440\u0438\u0445\u043e\u0434 \u0434\u0435\u043d\u0435\u0433 \u2014 1555"},
             {2, "Customer\u2019s \u201curgent\u201d order \u2013 \u20ac50", "\u041c\u0438\u0440",
              times("\u041e\u043f\u043b\u0430\u0442\u0430 \u2014 invoice IV-2016-07 paid; ", 150)},
             {3, "Order \u5317\u4eac, \u4e2d\u6587 shipped", "\u5317\u4eac\u8d38\u6613\u516c\u53f8",
              times("\u4e2d\u6587 and English, ", 90)},
             {4, "\u00c2\u00a35 \u00c3\u00a9 \u00c2\u00a9", "\u00e4\u00e4kk\u00f6si\u00e4", null},
             {5, "v", "ok", "more"},
             {6, "Smile \U0001F600 ok", "Smile \U0001F609 ok", ""},
             {7, "Wink \U0001F609 ok", "\u4e00 and \u0100", ""},
         })}}},
      {"jet3-jump-table",
       {{"Jumps", json::array({
                      {1, times(a, 240), times("b", 29) + "B", null, times("d", 230),
                       times("e", 19) + "E", null, null},
                      {2, times(a, 250), times("b", 10), "c at the jump", null, "tail", null, null},
                      {3, times(a, 240), null, null, null, null, null, times("g", 19) + "G"},
                      {4, times(a, 245), null, null, null, null, null, null},
                      {5, "x", null, null, null, null, times("memo ", 120), "after"},
                      {6, "short", "", null, null, null, null, "g"},
                  })},
        {"WideFixed", wide_fixed_rows()}}},
      {"jet4-freed-pages-inline-map", {{"Ledger", ledger_rows()}}},
      {"jet4-freed-pages-map-pages", {{"Ledger", ledger_rows()}}},
      {"jet3-freed-pages-inline-map", {{"Ledger", ledger_rows()}}},
      {"jet3-freed-pages-map-pages", {{"Ledger", ledger_rows()}}},
      {"jet4-columns-added-after-rows",
       {{"Table1", json::array({
                       {1, 2, null, null, null, null, null, null, null},
                       {7, 8, null, null, null, null, null, null, null},
                       {9, 10, "baz", "baz2", null, null, null, null, null},
                       {11, 12, "q", null, 13, "more", true, "memo", "2024-02-29 08:30:00"},
                       {14, 15, null, "r", null, null, false, null, null},
                   })}}},
      {"jet3-columns-added-after-rows",
       {{"Table1", json::array({
                       {"a", "b", 0, 0, 0, 0.0, "1981-12-12 00:00:00", 0, null, null, null},
                       {"abcdefg", "hijklmnop", 2, 222, 333333333, 444.555, "1974-09-21 00:00:00",
                        35000, null, null, null},
                       {"new", "row", 2, 222, 333333333, 444.555, "1974-09-21 00:00:00", 35000, "x",
                        null, null},
                       {"newer", null, 3, -3, null, -1.5, null, -5000, null, 42, true},
                   })},
        {"Counts", json::array({{1, 10, null}, {2, null, null}, {3, 30, "three"}})}}},
      {"jet4-dates-before-1899", {{"Dates", dates_rows()}}},
      {"jet3-dates-before-1899", {{"Dates", dates_rows()}}},
      {"jet3-windows-names",
       {{"Gr\u00f6\u00dfe",
         json::array({
             {"Gr\u00fc\u00dfe", 1, "1,234.50", "\u2013 \u201c\u00c4\u201d \u20ac \u2019s"},
             {"\u00c3\u00a9", 2, "0.00", "\u0160 \u017d \u0153 \u2122 \u2026 \u00ff"},
             {null, 3, null, null},
         })}}},
      {"jet3-money-formats",
       {{"Money", json::array({
                      {123456789, "12,345.68", "$12,345.68", "12,345.68", "1234567.89%",
                       "\u20ac12,345.68", "12,345.7", "1.23e+04"},
                      {-12345000, "-1,234.50", "$-1,234.50", "-1,234.50", "-123450.00%",
                       "\u20ac-1,234.50", "-1,234.5", "-1.23e+03"},
                      {0, "0.00", "$0.00", "0.00", "0.00%", "\u20ac0.00", "0", "0.00E+00"},
                      {null, null, null, null, null, null, null, null},
                  })}}},
  };
}

// The counts must be equal and each sample must be found among the readings, which ties this
// hand-written table to the sample list.
TEST(FormSamples, ExpectedFilesHoldEveryRowAsTheReaderMustGiveIt) {
  const auto want = readings();
  const auto samples = access_form_samples();
  ASSERT_EQ(samples.size(), want.size());
  for (const auto& sample : samples) {
    ASSERT_TRUE(want.contains(sample.name)) << sample.name;
    // Read from the sample's in-memory database, with no file written, so only the writer's
    // expected output is checked here.
    const auto got = expected_tables(sample.database.expected_jsonl());
    // An extra or missing table in the expected file fails here, before any rows are compared.
    ASSERT_EQ(got.size(), want.at(sample.name).size()) << sample.name;
    for (const auto& [table, rows] : want.at(sample.name)) {
      ASSERT_TRUE(got.contains(table)) << sample.name << " has no table " << table;
      // The row count is checked first, so the per-row loop below never indexes past either array.
      ASSERT_EQ(got.at(table).size(), rows.size()) << sample.name << " " << table;
      for (std::size_t r = 0; r < rows.size(); ++r)
        EXPECT_EQ(got.at(table)[r], rows[r]) << sample.name << " " << table << " row " << r;
    }
  }
}

// Lowercase hex, high nibble first, two digits per byte; the byte 0x4F becomes "4f". Turning both
// the file and the probe into hex lets std::string::find search for byte sequences.
std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// What makes each sample show its form lies in the file: stale rows on
// freed pages, two-byte runs in compressed text, single-byte names.
TEST(FormSamples, FilesHoldTheFormsTheyShow) {
  // The samples are written to a temporary directory; only the .mdb files are kept, keyed by file
  // stem, each held as the hex of its whole contents.
  quillfeed::testing::TempDir dir;
  std::map<std::string, std::string> files;
  for (const auto& path : write_form_samples(dir.path()))
    if (path.extension() == ".mdb")
      files[path.stem().string()] = hex_of(quillfeed::testing::read_file(path));
  // Each freed-pages file must still hold the bytes of this text, although the rows the reader
  // gives for Ledger hold only "live entry" text.
  for (const char* freed : {"jet4-freed-pages-inline-map", "jet4-freed-pages-map-pages",
                            "jet3-freed-pages-inline-map", "jet3-freed-pages-map-pages"})
    EXPECT_NE(files.at(freed).find(hex_of("stale entry 25 ")), std::string::npos) << freed;
  // "07 июль 2016" as Access stored it in a file of the corpus.
  EXPECT_NE(files.at("jet4-compressed-text").find("fffe3037200038044e043b044c04002032303136"),
            std::string::npos);
  // Jet 3 names: "Größe" in Windows-1252.
  EXPECT_NE(files.at("jet3-windows-names").find("4772f6df65"), std::string::npos);
  // Files are keyed by stem, so two files sharing a stem would count once; the count must equal
  // the number of samples in the readings table.
  EXPECT_EQ(files.size(), readings().size());
}

}  // namespace
}  // namespace jetforge::testing
