// The reader's own rules: value cleaning, years, the table plan, stem names,
// rows from column lists of unequal length and the temporary folder.
#include <gtest/gtest.h>

#include <fstream>

#include "snapshot/copies.h"
#include "snapshot/jet_rows.h"
#include "snapshot/reader.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using namespace quillfeed::snapshot;
using quillfeed::testing::TempDir;

namespace {

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

TEST(ReaderClean, GivesTheStoredForm) {
  struct Case {
    RawValue in;
    Value out;
  };
  const Case cases[] = {
      {std::monostate{}, std::monostate{}},
      {std::int64_t{-7}, std::int64_t{-7}},
      {0.1, 0.1},
      {std::string("Müller"), std::string("Müller")},
      {true, std::int64_t{1}},
      {false, std::int64_t{0}},
      {Decimal{"-1234.5000"}, -1234.5},
      {Decimal{"0.1"}, 0.1},
      {Timestamp{2024, 3, 15, 10, 20, 30, 250000}, std::string("2024-03-15T10:20:30.250000")},
      {Timestamp{2024, 12, 31, 17, 45, 12, 0}, std::string("2024-12-31T17:45:12")},
      {Timestamp{632, 1, 2, 0, 0, 0, 3}, std::string("0632-01-02T00:00:00.000003")},
      {Date{2025, 1, 9}, std::string("2025-01-09")},
      {TimeOfDay{7, 5, 0}, std::string("07:05:00")},
      {bytes({0x00, 0x41, 0xE9, 0xFF}), std::string("\0A\u00e9\u00ff", 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in.index();
}

TEST(ReaderYears, ComeFromTransactionFileNamesOnly) {
  struct Case {
    std::vector<std::string> names;
    std::vector<int> years;
  };
  const Case cases[] = {
      {{"AcMast.mdb", "STMast.mdb", "STTran24.mdb", "ACTran24.mdb", "STTran25.mdb", "ACTran25.Imp"},
       {24, 25}},
      {{"STTran05.mdb"}, {5}},
      {{"actran26.TMP", "sttran21.imp"}, {21, 26}},
      {{"STTran2024.mdb", "STTran24.bak", "STTran24.mdb.old", "XSTTran24.mdb", "STTran2.mdb",
        "STTranAB.mdb", "ACTran24.mdbx", "STTran24mdb"},
       {}},
      {{}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(years_in(c.names), c.years) << ::testing::PrintToString(c.names);
}

TEST(ReaderPlan, MastersThenEachYearSalesBeforeLedger) {
  std::vector<std::string> stems;
  for (const auto& step : plan({5, 24})) stems.push_back(step.stem);
  EXPECT_EQ(stems, (std::vector<std::string>{"AcMast", "STMast", "STTran05", "ACTran05", "STTran24",
                                             "ACTran24"}));
  auto steps = plan({});
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].tables,
            (std::vector<std::string>{"Account", "AcInfo", "AcGstRegDetail", "Station",
                                      "GstItemType", "GlOs", "Company"}));
  EXPECT_EQ(steps[1].tables, std::vector<std::string>{"Item"});
  auto year = plan({24});
  EXPECT_EQ(year[2].tables,
            (std::vector<std::string>{"SIHdr", "SIDtl", "Stock", "RcHdr", "RcDtl1"}));
  EXPECT_EQ(year[3].tables, (std::vector<std::string>{"AcBal", "GstTranDtl", "GRLedger"}));
}

TEST(ReaderStem, OnlyTheLedgerStemIsRenamed) {
  const std::pair<std::string, std::string> cases[] = {
      {"ACTran24", "AcTran24"}, {"actran05", "AcTran05"}, {"AcTran25", "AcTran25"},
      {"STTran24", "STTran24"}, {"AcMast", "AcMast"},     {"STMast", "STMast"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_stem(in), out);
}

// Rows reach the sink as the scan ends each one, nulls in their place and
// columns in the parser's order, also for a table without rows.
TEST(ReaderRows, ScannedRowsKeepEachRowsValuesTogether) {
  std::vector<std::string> names = {"A", "B", "C"};
  TableCollector got;
  ScannedRows rows(names, got);
  for (int row = 0; row < 3; ++row) {
    // The texts a row views are gone when the next row is read.
    std::string text = "b" + std::to_string(row);
    const jetcask::ValueView values[] = {
        row == 1 ? jetcask::ValueView{} : jetcask::ValueView{std::int64_t{row}},
        std::string_view(text), true};
    rows.row(values);
    text = "overwritten";
  }
  EXPECT_EQ(rows.score(), (Score{3, 3}));
  ASSERT_EQ(got.data.columns, names);
  ASSERT_EQ(got.data.rows(), 3u);
  EXPECT_EQ(got.data.at(1, 0), Value{});
  EXPECT_EQ(got.data.at(2, 0), Value(std::int64_t{2}));
  EXPECT_EQ(got.data.at(2, 1), Value(std::string("b2")));
  EXPECT_EQ(got.data.at(0, 2), Value(std::int64_t{1}));

  TableCollector empty;
  EXPECT_EQ(ScannedRows(names, empty).score(), (Score{3, 0}));
  EXPECT_EQ(empty.data.columns, names);
}

// Bytes are stored as Latin-1 text, each value its own even when a row holds
// several; booleans as 1 and 0.
TEST(ReaderRows, ScannedRowsStoreBytesAsLatin1Text) {
  std::vector<std::string> names = {"A", "B", "C", "D"};
  TableCollector got;
  ScannedRows rows(names, got);
  const std::byte first[] = {std::byte{'a'}, std::byte{0xE9}, std::byte{0xFF}};
  const std::byte second[] = {std::byte{0x00}, std::byte{'z'}};
  const jetcask::ValueView values[] = {jetcask::Bytes(first), false, jetcask::Bytes(second),
                                       jetcask::Bytes()};
  rows.row(values);
  ASSERT_EQ(got.data.rows(), 1u);
  EXPECT_EQ(got.data.at(0, 0), Value(std::string("a\xC3\xA9\xC3\xBF")));
  EXPECT_EQ(got.data.at(0, 1), Value(std::int64_t{0}));
  EXPECT_EQ(got.data.at(0, 2), Value(std::string("\0z", 2)));
  EXPECT_EQ(got.data.at(0, 3), Value(std::string()));
}

// Texts are stored without a copy, so a row short of the table's columns
// would store what the last row's texts pointed at: the table fails instead.
TEST(ReaderRows, ARowShortOfTheColumnsFailsTheTable) {
  Snapshot snapshot;
  int rows = 0;
  auto next = [&](std::vector<Value>& row) {
    ++rows;
    if (rows == 1) row = {std::string("first row's text"), std::string("x")};
    if (rows == 2) row = {std::int64_t{2}};
    return rows <= 2;
  };
  EXPECT_THROW(snapshot.add("STMast__Item", "STMast", {"A", "B"}, next), SnapshotError);
  EXPECT_EQ(snapshot.tables(), 0);
}

TEST(ReaderTemp, PrivateFolderNamedForThisProcess) {
  const fs::path& folder = tmp();
  EXPECT_EQ(&folder, &tmp());
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  auto self = fs::read_symlink("/proc/self").filename().string();
  EXPECT_EQ(owner_of(folder.filename().string()), std::stol(self));
}

TEST(ReaderTemp, OwnerIsReadFromTheName) {
  const std::pair<std::string, std::optional<long>> cases[] = {
      {"st_read_123_abc", 123},        {"st_read_123", std::nullopt},
      {"st_read__x", std::nullopt},    {"st_read_x1_y", std::nullopt},
      {"qf-test-123_a", std::nullopt}, {"st_read_0_a", std::nullopt},
  };
  for (const auto& [name, owner] : cases) EXPECT_EQ(owner_of(name), owner) << name;
}

TEST(ReaderTemp, FoldersOfEndedProcessesAreRemoved) {
  TempDir parent;
  auto self = fs::read_symlink("/proc/self").filename().string();
  // Process ids never reach this value on Linux (the limit is 2^22).
  const std::string gone = "st_read_999999999_k3j", mine = "st_read_" + self + "_a1b",
                    other = "st_read_notes", init = "st_read_1_zz";
  for (const auto& name : {gone, mine, other, init}) {
    fs::create_directory(parent / name);
    std::ofstream(parent / name / "AcMast.mdb") << "copy";
  }
  remove_abandoned(parent.path());
  EXPECT_FALSE(fs::exists(parent / gone));
  EXPECT_TRUE(fs::exists(parent / mine / "AcMast.mdb"));
  EXPECT_TRUE(fs::exists(parent / other / "AcMast.mdb"));
  EXPECT_TRUE(fs::exists(parent / init / "AcMast.mdb"));
}

}  // namespace
