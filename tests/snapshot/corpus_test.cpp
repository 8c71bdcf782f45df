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
      const auto rows =
          snapshot.view().rows("SELECT " + select + " FROM \"" + name + "\" ORDER BY rowid");
      ASSERT_EQ(rows.size(), want.rows.size()) << name;
      for (std::size_t r = 0; r < want.rows.size(); ++r) {
        const auto& row = want.rows[r];
        for (std::size_t c = 0; c < want.columns.size(); ++c) {
          Value got = rows[r].at(c), wanted = expected_value(row[c]);
          if (std::holds_alternative<double>(wanted) && std::holds_alternative<double>(got))
            EXPECT_DOUBLE_EQ(std::get<double>(got), std::get<double>(wanted));
          else
            EXPECT_EQ(got, wanted)
                << name << "." << want.columns[c] << " row " << row.dump(-1).substr(0, 80);
          ++checked;
        }
      }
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
