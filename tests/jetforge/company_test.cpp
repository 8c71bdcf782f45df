// The sample company folder: its files, its tables as mdbtools lists them,
// and the same bytes from the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "fixtures.h"
#include "testsupport.h"

namespace jetforge::testing {
namespace {

namespace fs = std::filesystem;
using quillfeed::testing::read_file;

// A table's column names as mdb-export's header line prints them.
std::string header_line(const fs::path& file, const std::string& table) {
  // The export is asked for with its header row, and only that first row is read; at() throws
  // std::out_of_range when the export returns no rows at all.
  const auto rows = mdb_export(file, table, true);
  std::string line;
  // A comma goes before each name but the first, so a table with columns A and B gives "A,B".
  for (const auto& name : rows.at(0)) line += (line.empty() ? "" : ",") + name;
  return line;
}

// Only the folder's own entries are listed, not those of subfolders; keeping bare file names in a
// sorted set lets a test compare a whole folder with one expected set.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Table name -> rows, from an expected file.
std::map<std::string, std::size_t> expected_counts(const fs::path& file) {
  // Each line that is not a table header adds one row to the table named by the last header, so a
  // header followed by [1, "first"] and [3, null] gives that table 2. Setting the count to zero on
  // the header keeps tables without rows in the map. Empty lines between rows also count, because
  // split keeps them, and lines before any header count under the empty name.
  std::map<std::string, std::size_t> counts;
  std::string table;
  for (const auto& line : split(read_file(file), '\n')) {
    // The prefix is 11 characters long, so the name runs from offset 11 up to the next double
    // quote; a name holding a quote would be cut off there.
    if (line.rfind("{\"table\": \"", 0) == 0) {
      table = line.substr(11, line.find('"', 11) - 11);
      counts[table] = 0;
    } else {
      ++counts[table];
    }
  }
  return counts;
}

// mdbtools lists, in every table of every file written, the rows that the
// file's expected values hold.
void expect_mdbtools_counts(const std::vector<fs::path>& written) {
  for (const auto& path : written) {
    // Paths ending in .jsonl are the expected files, not databases, so they are skipped; each
    // database is paired with its own name plus .expected.jsonl.
    if (path.extension() == ".jsonl") continue;
    auto expected = path;
    expected += ".expected.jsonl";
    // Without the header argument, the size of the export is compared directly with the data lines
    // counted in the expected file.
    for (const auto& [table, count] : expected_counts(expected))
      EXPECT_EQ(mdb_export(path.string(), table).size(), count) << path << " " << table;
  }
}

// These are the base options every test here starts from: years 24 to 26, 6000 rows and seed 7.
// Each test changes fields on its own copy.
CompanyOptions small_folder() {
  CompanyOptions o;
  o.first_year = 24;
  o.last_year = 26;
  o.rows = 6000;
  o.seed = 7;
  return o;
}

TEST(SampleCompany, FolderHoldsMastersYearsVariantsAndStrays) {
  quillfeed::testing::TempDir dir;
  CompanyOptions o = small_folder();
  o.variants = true;
  o.half_year = 26;
  o.strays = true;
  sample_company(dir.path(), o);
  std::set<std::string> want;
  // Each of these nine files must have its expected file beside it, while the two strays added
  // next have none; ACTran26.mdb is expected but STTran26.mdb is not.
  for (const char* f : {"AcMast.mdb", "STMast.mdb", "STTran24.mdb", "ACTran24.mdb", "STTran25.mdb",
                        "ACTran25.mdb", "ACTran26.mdb", "STTran24.Imp", "ACTran24.tmp"}) {
    want.insert(f);
    want.insert(std::string(f) + ".expected.jsonl");
  }
  want.insert("STTran2024.mdb");
  want.insert("STTran24.bak");
  EXPECT_EQ(names_in(dir.path()), want);

  const std::map<std::string, std::string> tables = {
      {"AcMast.mdb",
       "Account\nAcInfo\nAcGstRegDetail\nStation\nGstItemType\nGlOs\nCompany\nUserLog\n"},
      {"STMast.mdb", "Item\n"},
      {"STTran24.mdb", "SIHdr\nSIDtl\nStock\nRcHdr\nRcDtl1\n"},
      {"STTran24.Imp", "SIHdr\nSIDtl\nStock\nRcHdr\nRcDtl1\n"},
      {"ACTran24.mdb", "AcBal\nGstTranDtl\nGRLedger\n"},
      {"ACTran24.tmp", "AcBal\nGstTranDtl\nGRLedger\n"},
      {"ACTran26.mdb", "AcBal\nGstTranDtl\nGRLedger\n"}};
  // mdb-tables -1 prints one name per line and the whole output is compared, so the order of the
  // tables in each file is checked too.
  for (const auto& [file, list] : tables)
    EXPECT_EQ(run({"mdb-tables", "-1", (dir / file).string()}), list) << file;

  auto header = [&](const std::string& file, const std::string& table) {
    return header_line(dir / file, table);
  };
  // The .Imp copy has the same SIHdr columns with ImportBatch added at the end, and the .tmp copy
  // lacks the final Ref2 column of GRLedger.
  EXPECT_EQ(header("STTran24.Imp", "SIHdr"), header("STTran24.mdb", "SIHdr") + ",ImportBatch");
  EXPECT_EQ(header("ACTran24.tmp", "GRLedger") + ",Ref2", header("ACTran24.mdb", "GRLedger"));
}

TEST(SampleCompany, MdbtoolsCountsTheExpectedRowsAndInvoicesFallInTheirYear) {
  quillfeed::testing::TempDir dir;
  // Both formats write into the same folder one after the other, and each pass checks the files
  // that its own write returned.
  for (Format format : {Format::Jet4, Format::Jet3}) {
    CompanyOptions o = small_folder();
    o.format = format;
    expect_mdbtools_counts(sample_company(dir.path(), o));
    for (int yy : {24, 25, 26}) {
      const auto file = (dir / ("STTran" + std::to_string(yy) + ".mdb")).string();
      // The second column of every SIHdr row must begin with the four-digit year of its file, for
      // example 2025 in STTran25.mdb.
      for (const auto& row : mdb_export(file, "SIHdr"))
        EXPECT_EQ(row.at(1).substr(0, 4), "20" + std::to_string(yy)) << file << " " << row.at(0);
    }
  }
}

TEST(SampleCompany, SameSeedSameBytesAndMoreRowsLargerFiles) {
  quillfeed::testing::TempDir a, b, c, d;
  CompanyOptions o = small_folder();
  sample_company(a.path(), o);
  sample_company(b.path(), o);
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing two whole files; only the
  // file name is shown.
  for (const auto& name : names_in(a.path()))
    EXPECT_TRUE(read_file(a / name) == read_file(b / name)) << name << " differs between two runs";
  o.seed = 8;
  sample_company(c.path(), o);
  EXPECT_NE(read_file(a / "STTran24.mdb"), read_file(c / "STTran24.mdb"));
  // Now there are 18000 rows with seed 8, so folders c and d differ only in row count, and
  // tripling the rows must more than double each file's size.
  o.rows *= 3;
  sample_company(d.path(), o);
  for (const char* name : {"STTran24.mdb", "ACTran24.mdb"})
    EXPECT_GT(fs::file_size(d / name), 2 * fs::file_size(c / name)) << name;
  const auto counts = expected_counts(d / "STTran24.mdb.expected.jsonl");
  const auto ledger = expected_counts(d / "ACTran24.mdb.expected.jsonl");
  // In the larger folder, SIDtl must have more rows than every other STTran24 table, and GRLedger
  // more rows than the other two ACTran24 tables.
  for (const char* t : {"SIHdr", "Stock", "RcHdr", "RcDtl1"})
    EXPECT_GT(counts.at("SIDtl"), counts.at(t)) << t;
  for (const char* t : {"AcBal", "GstTranDtl"}) EXPECT_GT(ledger.at("GRLedger"), ledger.at(t)) << t;
}

// Every new form in one folder: a column added after rows (named in the code
// page), rows on freed pages, a date before 1899, text outside Latin-1 and
// money Formats in Jet 3. mdbtools lists exactly the expected rows.
TEST(SampleCompany, AccessFormsFolderHoldsEachForm) {
  for (Format format : {Format::Jet4, Format::Jet3}) {
    // Each format gets a fresh folder here, unlike the previous test.
    quillfeed::testing::TempDir dir;
    CompanyOptions o = small_folder();
    o.last_year = 24;
    o.format = format;
    o.access_forms = true;
    expect_mdbtools_counts(sample_company(dir.path(), o));
    auto header = [&](const std::string& file, const std::string& table) {
      return header_line(dir / file, table);
    };
    // Columns added after rows come last in the header, and their names hold characters outside
    // ASCII, so this also checks that the names are read in the file's code page.
    EXPECT_TRUE(header("AcMast.mdb", "Account").ends_with(",R\u00e9gion,Grade"));
    EXPECT_TRUE(header("STMast.mdb", "Item").ends_with(",Gr\u00f6\u00dfe"));

    // Stale ledger rows lie in the file, on pages the table no longer lists.
    const std::string ledger = (dir / "ACTran24.mdb").string();
    // The raw bytes still hold the stale text, yet the export of GRLedger shows none of it.
    EXPECT_NE(read_file(ledger).find("Superseded entry 1"), std::string::npos);
    EXPECT_EQ(run({"mdb-export", ledger, "GRLedger"}).find("Superseded"), std::string::npos);

    // Account 400-E004 was last used on 1899-12-29 06:00, which mdb-export
    // prints as its placeholder for dates before 1899-12-30.
    const auto accounts = mdb_export((dir / "AcMast.mdb").string(), "Account");
    const auto e004 = std::find_if(accounts.begin(), accounts.end(),
                                   [](const auto& row) { return row.at(0) == "400-E004"; });
    ASSERT_NE(e004, accounts.end());
    // Column index 10 of the export holds the last-used date. mdb-export prints 1900-01-00
    // 00:00:00 there, while the expected file keeps the true moment, which date_value gives as
    // -1.25.
    EXPECT_EQ(e004->at(10), "1900-01-00 00:00:00");
    EXPECT_NE(read_file(dir / "AcMast.mdb.expected.jsonl").find("\"1899-12-29 06:00:00\""),
              std::string::npos);

    // Each format has its own narration outside Latin-1, and mdb-export must print it unchanged
    // from GRLedger.
    const std::string narration = format == Format::Jet4
                                      ? "\u041e\u043f\u043b\u0430\u0442\u0430 \u043f\u043e\u0441"
                                      : "Customer\u2019s \u201curgent\u201d order";
    EXPECT_NE(run({"mdb-export", ledger, "GRLedger"}).find(narration), std::string::npos);
    // mdb-prop must list Format: Standard on the line right after the name of CreditLimit, so the
    // money Format property has to be written in both formats.
    EXPECT_NE(run({"mdb-prop", (dir / "AcMast.mdb").string(), "Account"})
                  .find("name: CreditLimit\n\tFormat: Standard\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace jetforge::testing
