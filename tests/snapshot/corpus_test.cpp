// `agent snapshot` of the corpus's SoftTrade folder, compared cell by cell
// with the expected values after cleaning; and the private copies, gone when
// the process ends or, after a killed process, at the next run.
#include <gtest/gtest.h>

#include <cmath>

#include "reader_support.h"
#include "snapshot/reader.h"

namespace fs = std::filesystem;
using namespace quillfeed::snapshot;
using namespace quillfeed::testing;

namespace {

Value stored(sqlite3_stmt* s, int column) {
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(s, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, column);
    case SQLITE_TEXT:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
    default:
      return {};
  }
}

TEST(ReaderSnapshot, CorpusFolderHoldsTheExpectedValues) {
  DriverRegistration no_driver(false);
  TempDir temp, out;
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  fs::path file = out / "snapshot.sqlite";
  auto result =
      run_ok({agent_program().string(), "snapshot", softtrade_corpus().string(), "--out", file});
  EXPECT_NE(result.out.find("  read 24 tables for years [24, 25]"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("24 tables, "), std::string::npos) << result.out;
  // The copies went with the process.
  EXPECT_TRUE(fs::is_empty(temp.path()));

  SnapshotFile snapshot(file);
  sqlite3* db = snapshot.view().db;
  std::size_t checked = 0;
  for (const auto& step : plan({24, 25})) {
    auto expected = read_expected(softtrade_corpus() / (step.stem + ".mdb.expected.jsonl"));
    for (const auto& table : step.tables) {
      const auto& want = expected.at(table);
      std::string name = normalise_stem(step.stem) + "__" + table;
      auto columns = snapshot.view().columns(name);
      ASSERT_EQ(std::set<std::string>(columns.begin(), columns.end()),
                std::set<std::string>(want.columns.begin(), want.columns.end()))
          << name;
      ASSERT_EQ(snapshot.view().count(name), static_cast<long long>(want.rows.size())) << name;
      std::string select;
      for (const auto& c : want.columns) select += (select.empty() ? "\"" : ", \"") + c + "\"";
      sqlite3_stmt* s = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(
                    db, ("SELECT " + select + " FROM \"" + name + "\" ORDER BY rowid").c_str(), -1,
                    &s, nullptr),
                SQLITE_OK);
      for (const auto& row : want.rows) {
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
        for (std::size_t c = 0; c < want.columns.size(); ++c) {
          Value got = stored(s, static_cast<int>(c)), wanted = expected_value(row[c]);
          if (std::holds_alternative<double>(wanted) && std::holds_alternative<double>(got))
            EXPECT_DOUBLE_EQ(std::get<double>(got), std::get<double>(wanted));
          else
            EXPECT_EQ(got, wanted)
                << name << "." << want.columns[c] << " row " << row.dump(-1).substr(0, 80);
          ++checked;
        }
      }
      sqlite3_finalize(s);
    }
  }
  EXPECT_GT(checked, 50000u);
}

TEST(ReaderSnapshot, FoldersOfKilledProcessesGoAtTheNextRun) {
  TempDir temp;
  ScopedEnv tmpdir("TMPDIR", temp.path().string());
  fs::create_directory(temp / "st_read_999999999_abc");
  std::ofstream(temp / "st_read_999999999_abc" / "AcMast.mdb") << "left by a killed run";
  fs::create_directory(temp / "unrelated");
  TempDir company;
  copy_corpus(company.path(), {{"STTran25.mdb", "STTran25.mdb"}});
  run_ok({agent_program().string(), "probe", company.path().string()});
  EXPECT_FALSE(fs::exists(temp / "st_read_999999999_abc"));
  EXPECT_TRUE(fs::exists(temp / "unrelated"));
}

}  // namespace
