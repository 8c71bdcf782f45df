// Company folders read through jetcask (no Access driver registered): the
// plan, years, variants of a file, column names, and what probe reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "reader_support.h"
#include "snapshot/reader.h"

namespace fs = std::filesystem;
using namespace quillfeed::snapshot;
using namespace quillfeed::testing;

namespace {

// Fixture shared by every test here: an empty temporary folder per test, the parser as the only
// engine, and a log function whose lines tests compare in full.
class ReaderFolders : public ::testing::Test {
 protected:
  // Writes an empty driver list and points unixODBC at it for the fixture's lifetime, so no ODBC
  // connection can open and every file goes through the parser.
  DriverRegistration no_driver{false};
  TempDir dir;
  std::vector<std::string> lines;
  // Appends each log line in order; tests that build more than once clear `lines` first so the
  // comparisons see one build only.
  quillfeed::LogFn keep = [this](const std::string& line) { lines.push_back(line); };
};

std::size_t expected_rows(const fs::path& file, const std::string& table) {
  return read_expected(fs::path(file.string() + ".expected.jsonl")).at(table).rows.size();
}

// Years 24 to 26, where 24 also has an STTran24.Imp with one more column and
// an ACTran24.tmp with one fewer, 26 has only its ACTran26.mdb, and two
// files with names that only look like transaction files lie beside them.
TEST_F(ReaderFolders, ReadsThePlanFromTheMostCompleteFiles) {
  sample_company(dir.path(), {"--years", "24-26", "--rows", "3000", "--variants", "--half-year",
                              "26", "--strays"});
  Snapshot snapshot = build_sqlite(dir.path(), keep);
  SnapshotView view{snapshot.db()};

  EXPECT_EQ(snapshot.years(), (std::vector<int>{24, 25, 26}));
  std::vector<std::string> expected_tables;
  std::int64_t expected_total = 0;
  // Rebuilds the expected snapshot from the plan: a stem with no .mdb is skipped, as STTran26 is
  // under --half-year 26, and a table whose sidecar has zero rows is left out of both the table
  // list and the total.
  for (const auto& step : plan({24, 25, 26})) {
    fs::path file = dir.path() / (step.stem + ".mdb");
    if (!fs::exists(file)) continue;
    for (const auto& table : step.tables) {
      // Table names join the normalised stem and the table, so ACTran24's AcBal becomes
      // "AcTran24__AcBal", as the log below shows.
      std::string name = normalise_stem(step.stem) + "__" + table;
      // Counts come from the .mdb's sidecar even for STTran24__SIHdr, which the log shows was read
      // from the .Imp, so the two must hold the same rows.
      auto rows = expected_rows(file, table);
      if (rows == 0) continue;
      expected_tables.push_back(name);
      expected_total += static_cast<std::int64_t>(rows);
      EXPECT_EQ(view.count(name), static_cast<long long>(rows)) << name;
    }
  }
  // Sorted because view.tables() is compared as a sorted list.
  std::sort(expected_tables.begin(), expected_tables.end());
  EXPECT_EQ(view.tables(), expected_tables);
  EXPECT_EQ(snapshot.tables(), static_cast<int>(expected_tables.size()));
  EXPECT_EQ(snapshot.rows(), expected_total);
  // Where a year has several files, the log names the one each table came from.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "  STTran24__SIHdr: read from STTran24.Imp", "  STTran24__SIDtl: read from STTran24.mdb",
          "  STTran24__Stock: read from STTran24.mdb", "  STTran24__RcHdr: read from STTran24.mdb",
          "  STTran24__RcDtl1: read from STTran24.mdb", "  AcTran24__AcBal: read from ACTran24.mdb",
          "  AcTran24__GstTranDtl: read from ACTran24.mdb",
          "  AcTran24__GRLedger: read from ACTran24.mdb", "  (skip STTran26 - not found/locked)",
          "  read " + std::to_string(expected_tables.size()) + " tables for years [24, 25, 26]"}));

  // The .Imp's extra column wins; the .tmp's missing column loses.
  auto header = view.columns("STTran24__SIHdr");
  // 15 columns against year 25's 14: the .Imp's extra ImportBatch column is kept.
  EXPECT_EQ(header.size(), 15u);
  EXPECT_NE(std::find(header.begin(), header.end(), "ImportBatch"), header.end());
  EXPECT_EQ(view.columns("STTran25__SIHdr").size(), 14u);
  // Year 24's ledger keeps the .mdb's full column list, so the .tmp with one column fewer did not
  // win.
  EXPECT_EQ(view.columns("AcTran24__GRLedger").size(),
            read_expected(dir / "ACTran24.mdb.expected.jsonl").at("GRLedger").columns.size());
}

TEST_F(ReaderFolders, YearBelowTenKeepsItsLeadingZero) {
  sample_company(dir.path(), {"--years", "05", "--rows", "400"});
  Snapshot snapshot = build_sqlite(dir.path(), keep);
  SnapshotView view{snapshot.db()};
  // The stem keeps "05" in table names, but years() and the final log line hold the number 5.
  EXPECT_EQ(snapshot.years(), std::vector<int>{5});
  EXPECT_GT(view.count("STTran05__SIHdr"), 0);
  EXPECT_GT(view.count("AcTran05__AcBal"), 0);
  // Needed before lines.back(), which is undefined on an empty vector.
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" tables for years [5]")) << lines.back();
}

// In a file that changed, a table an earlier read recorded is only
// fingerprinted: when its rows prove the same it is carried over, not stored;
// any difference in rows, content or columns stores it as read.
TEST_F(ReaderFolders, KnownTablesWhoseRowsProveTheSameAreNotStored) {
  // --no-expected writes no sidecars; this test compares two builds with each other instead.
  sample_company(dir.path(), {"--years", "26", "--rows", "600", "--no-expected"});
  std::map<std::string, TableInfo> earlier;
  const Snapshot first = build_sqlite(dir.path(), keep);
  // Every table of the first build is recorded by name, to be replayed as the earlier read.
  for (const auto& table : first.table_info()) earlier[table.name] = table;
  ASSERT_TRUE(earlier.contains("STTran26__SIDtl"));
  // --amend 26 changes year 26's files; the test expects only STTran26__SIHdr to differ
  // afterwards.
  sample_company(dir.path(), {"--years", "26", "--rows", "600", "--no-expected", "--amend", "26"});

  // What the earlier read is said to have given for STTran26__SIDtl; `other`
  // is another table's record.
  struct Case {
    std::string name;
    // Alters the record given for STTran26__SIDtl before it is handed back.
    std::function<void(TableInfo& said, const TableInfo& other)> recorded;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"as read", [](TableInfo&, const TableInfo&) {}, false},
      {"other rows", [](TableInfo& t, const TableInfo&) { ++t.rows; }, true},
      {"other content",
       [](TableInfo& t, const TableInfo& other) { t.fingerprint = other.fingerprint; }, true},
      {"other columns", [](TableInfo& t, const TableInfo& other) { t.columns = other.columns; },
       true},
      {"no fingerprint", [](TableInfo& t, const TableInfo&) { t.fingerprint.clear(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so the count of "not stored" lines below belongs to this case's build alone.
    lines.clear();
    std::vector<std::string> asked;
    // Answers the reader's question for each planned table and records it in order; only
    // STTran26__SIDtl's answer is altered by the case.
    const Known known = [&](const std::string& stem,
                            const std::string& name) -> std::optional<TableInfo> {
      asked.push_back(stem + " " + name);
      if (!earlier.contains(name)) return std::nullopt;
      TableInfo table = earlier.at(name);
      // `other` is Stock's real record, so "other content" and "other columns" use values that
      // exist but belong to another table.
      if (name == "STTran26__SIDtl") c.recorded(table, earlier.at("STTran26__Stock"));
      return table;
    };
    // `known` is the fifth argument; the two empty braces keep their defaults.
    Snapshot snapshot = build_sqlite(dir.path(), keep, {}, {}, known);
    SnapshotView view{snapshot.db()};

    // Every planned table is asked about, in plan order; the stem keeps the file's spelling
    // ("ACTran26") while the name is normalised ("AcTran26").
    EXPECT_EQ(
        asked,
        (std::vector<std::string>{
            "AcMast AcMast__Account", "AcMast AcMast__AcInfo", "AcMast AcMast__AcGstRegDetail",
            "AcMast AcMast__Station", "AcMast AcMast__GstItemType", "AcMast AcMast__GlOs",
            "AcMast AcMast__Company", "STMast STMast__Item", "STTran26 STTran26__SIHdr",
            "STTran26 STTran26__SIDtl", "STTran26 STTran26__Stock", "STTran26 STTran26__RcHdr",
            "STTran26 STTran26__RcDtl1", "ACTran26 AcTran26__AcBal",
            "ACTran26 AcTran26__GstTranDtl", "ACTran26 AcTran26__GRLedger"}));
    // The amended invoice table differs, so it is stored whatever is said of it.
    const std::vector<std::string> stored =
        c.stored ? std::vector<std::string>{"STTran26__SIDtl", "STTran26__SIHdr"}
                 : std::vector<std::string>{"STTran26__SIHdr"};
    // Only stored tables are in the database; carried ones exist only in table_info(). SIDtl sorts
    // before SIHdr because 'D' < 'H'.
    EXPECT_EQ(view.tables(), stored);
    // The table count includes carried tables, so it matches the first build whatever is stored.
    EXPECT_EQ(snapshot.tables(), static_cast<int>(earlier.size()));
    for (const auto& table : snapshot.table_info()) {
      const bool carried =
          !(table.name == "STTran26__SIHdr" || (c.stored && table.name == "STTran26__SIDtl"));
      EXPECT_EQ(table.carried, carried) << table.name;
      // Row counts match the first build even for the amended SIHdr; its fingerprint is the only
      // one allowed to change.
      EXPECT_EQ(table.rows, earlier.at(table.name).rows) << table.name;
      if (table.name != "STTran26__SIHdr") {
        EXPECT_EQ(table.fingerprint, earlier.at(table.name).fingerprint) << table.name;
      }
      // Each carried table logs exactly one "same rows" line, each stored table none.
      EXPECT_EQ(std::count(lines.begin(), lines.end(),
                           "  " + table.name + ": same rows as at the last upload - not stored"),
                carried ? 1 : 0)
          << table.name;
    }
    for (const auto& stem : snapshot.stems()) EXPECT_TRUE(stem.complete) << stem.stem;
    // A build without `known` and without a log gives the same newest date, so carrying tables
    // over does not change it.
    EXPECT_EQ(snapshot.newest_date(), build_sqlite(dir.path(), {}).newest_date());
  }
}

// Corpus copies: STTran25.Imp is STTran25.mdb with a column renamed (equal
// score), ACTran25.Imp holds year 24's bigger ledger (same columns, more
// rows), and AcMast's Remarks column is named with a double quote.
TEST_F(ReaderFolders, TiesKeepTheMdbMoreRowsWinAndQuotesAreDropped) {
  copy_corpus(dir.path(), {{"AcMast.mdb", "AcMast.mdb"},
                           {"STTran25.mdb", "STTran25.mdb"},
                           {"STTran25.mdb", "STTran25.Imp"},
                           {"ACTran25.mdb", "ACTran25.mdb"},
                           {"ACTran24.mdb", "ACTran25.Imp"}});
  // Same length and the same number of columns, so the .Imp scores equal to the .mdb and the tie
  // keeps the .mdb's "Remark".
  rename_in_file(dir / "STTran25.Imp", "Remark", "Remarx");
  // Same length, as rename_in_file requires; the snapshot drops the quote, giving "Remrks".
  rename_in_file(dir / "AcMast.mdb", "Remarks", "Rem\"rks");
  Snapshot snapshot = build_sqlite(dir.path(), keep);
  SnapshotView view{snapshot.db()};

  auto header = view.columns("STTran25__SIHdr");
  EXPECT_NE(std::find(header.begin(), header.end(), "Remark"), header.end());
  EXPECT_EQ(view.count("STTran25__SIHdr"), 10);
  EXPECT_EQ(view.count("AcTran25__AcBal"), 103);
  EXPECT_EQ(view.count("AcTran25__GRLedger"), 2551);
  auto account = view.columns("AcMast__Account");
  EXPECT_NE(std::find(account.begin(), account.end(), "Remrks"), account.end());
  // STMast was not copied, so its skip is the first thing logged.
  EXPECT_EQ(lines.front(), "  (skip STMast - not found/locked)");
}

TEST_F(ReaderFolders, ColumnsDifferingOnlyInCaseFailTheBuild) {
  copy_corpus(dir.path(), {{"STTran25.mdb", "STTran25.mdb"}});
  // The renamed column leaves two names equal but for case, which SQLite rejects when the table is
  // created.
  rename_in_file(dir / "STTran25.mdb", "Terms", "TOTAL");
  try {
    build_sqlite(dir.path(), keep);
    // Reached only when build_sqlite returns instead of throwing SnapshotError.
    FAIL() << "the snapshot was built";
  } catch (const SnapshotError& e) {
    EXPECT_NE(std::string(e.what()).find("duplicate column name"), std::string::npos) << e.what();
  }
  // probe reports the same failure instead of throwing, and still names the engine that opened the
  // files.
  auto result = probe(dir.path().string(), keep);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.engine, Engine::parser);
  ASSERT_TRUE(result.error);
  EXPECT_NE(result.error->find("duplicate column name"), std::string::npos);
}

TEST_F(ReaderFolders, ProbeTellsWhatAFolderHolds) {
  TempDir only_variants, no_tables;
  copy_corpus(only_variants.path(),
              {{"AcMast.mdb", "AcMast.Imp"}, {"STTran25.mdb", "STTran25.Imp"}});
  // A file that opens but holds none of the planned tables.
  fs::copy_file(corpus_dir() / "real" / "testV1997.mdb", no_tables / "AcMast.mdb");
  const std::string NO_FOLDER = "That folder does not exist or is not readable.";

  struct Case {
    std::string folder;
    bool ok;
    std::optional<Engine> engine;
    std::optional<std::string> error;
  };
  // Only the last case got as far as opening files, so only it reports an engine.
  const Case cases[] = {
      {"", false, std::nullopt, NO_FOLDER},
      {(dir / "missing").string(), false, std::nullopt, NO_FOLDER},
      {(dir / "file.mdb").string(), false, std::nullopt, NO_FOLDER},
      {only_variants.path().string(), false, std::nullopt,
       "No SoftTrade .mdb files in that folder. Pick the company folder itself, e.g. "
       "...\\ZUVO\\001."},
      {no_tables.path().string(), false, Engine::parser,
       "The files opened but no tables could be read."},
  };
  // Created after the cases are listed but before any probe, so that path names a regular file
  // rather than a folder.
  std::ofstream(dir / "file.mdb") << "not a folder";
  for (const auto& c : cases) {
    auto r = probe(c.folder, keep);
    EXPECT_EQ(r.ok, c.ok) << c.folder;
    EXPECT_EQ(r.engine, c.engine) << c.folder;
    EXPECT_EQ(r.error, c.error) << c.folder;
    // The folder is reported exactly as given, even when empty.
    EXPECT_EQ(r.folder, c.folder);
    EXPECT_EQ(r.tables, 0);
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(r.data_to, std::nullopt);
  }

  // The corpus company: every planned table, its rows and the newest invoice.
  std::int64_t rows = 0;
  int tables = 0;
  std::string newest;
  // Unlike the first test, every planned table counts here, zero rows included, as probe reports
  // them.
  for (const auto& file : {"AcMast", "STMast", "STTran24", "ACTran24", "STTran25", "ACTran25"}) {
    auto expected = read_expected(softtrade_corpus() / (std::string(file) + ".mdb.expected.jsonl"));
    for (const auto& step : plan({24, 25})) {
      if (step.stem != file) continue;
      for (const auto& table : step.tables) {
        rows += static_cast<std::int64_t>(expected.at(table).rows.size());
        ++tables;
      }
    }
    if (std::string(file).starts_with("STTran"))
      for (const auto& row : expected.at("SIHdr").rows)
        if (row[1].is_string()) newest = std::max(newest, row[1].get<std::string>());
  }
  auto r = probe(softtrade_corpus().string(), keep);
  EXPECT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.engine, Engine::parser);
  EXPECT_EQ(r.tables, tables);
  EXPECT_EQ(r.rows, rows);
  EXPECT_EQ(r.data_to, newest.substr(0, 10));
  EXPECT_EQ(r.error, std::nullopt);
}

TEST_F(ReaderFolders, ProbeCommandPrintsTheSevenFields) {
  auto result = run_ok({agent_program().string(), "probe", softtrade_corpus().string(), "--json"});
  // ordered_json keeps the keys in printed order, so the order itself is checked.
  auto j = nlohmann::ordered_json::parse(result.out);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "engine", "tables", "rows", "data_to", "folder",
                                            "error"}));
  EXPECT_EQ(j["ok"], true);
  // The parser engine is printed as "jetcask".
  EXPECT_EQ(j["engine"], "jetcask");
  EXPECT_TRUE(j["error"].is_null());

  // run_child rather than run_ok because this probe must fail: exit code 1, with the JSON still
  // printed on standard output.
  auto missing = quillfeed::platform::run_child(
      {agent_program().string(), "probe", (dir / "none").string(), "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(missing.out)["error"],
            "That folder does not exist or is not readable.");
}

}  // namespace
