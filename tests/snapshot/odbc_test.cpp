// The ODBC engine for real: the mdbtools driver registered under the Access
// driver's name in a private driver list, reached through unixODBC.
#include <gtest/gtest.h>

#include <set>

#include "reader_support.h"
#include "snapshot/copies.h"
#include "snapshot/odbc.h"
#include "snapshot/reader.h"

namespace fs = std::filesystem;
using namespace quillfeed::snapshot;
using namespace quillfeed::testing;

namespace {

TEST(ReaderOdbc, ReadsATableThroughTheRegisteredDriver) {
  DriverRegistration driver(true);
  TempDir dir;
  copy_corpus(dir.path(), {{"STTran25.mdb", "STTran25.mdb"}});

  auto connection = odbc(dir / "STTran25.mdb");
  ASSERT_TRUE(connection) << "the driver did not open the file";
  std::vector<Src> sources;
  sources.push_back(Src::odbc(std::move(connection)));
  sources.push_back(Src::parser(dir / "STTran25.mdb"));

  auto header = table_rows(sources, "SIHdr");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->rows(), 10u);
  EXPECT_EQ(header->columns.front(), "InvNo");  // definition order, not the parser's
  // The driver won at once: the copy was never parsed.
  EXPECT_FALSE(sources[1].parser_built());
  auto date = std::find(header->columns.begin(), header->columns.end(), "SIDate");
  const auto& first = std::get<std::string>(header->at(0, date - header->columns.begin()));
  EXPECT_EQ(first.substr(0, 11), "2025-01-01T");

  // A table the file lacks: nothing from the driver, then nothing from the parser.
  EXPECT_FALSE(sources[0].read("NoSuchTable"));
  EXPECT_FALSE(table_rows(sources, "NoSuchTable"));
  EXPECT_TRUE(sources[1].parser_built());
}

TEST(ReaderOdbc, NoRegisteredDriverGivesNoConnection) {
  DriverRegistration none(false);
  TempDir dir;
  copy_corpus(dir.path(), {{"STTran25.mdb", "STTran25.mdb"}});
  EXPECT_FALSE(odbc(dir / "STTran25.mdb"));
  auto sources = open_copies({copy_with_digest(dir / "STTran25.mdb")});
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].kind(), Engine::parser);
}

// One jetforge company read by each engine in its own agent process.
TEST(ReaderOdbc, BothEnginesGiveTheSameRows) {
  TempDir dir, out;
  sample_company(dir.path(), {"--years", "24-25", "--rows", "3000", "--variants"});
  std::map<std::string, fs::path> files;
  std::map<std::string, std::string> engines;
  for (bool with_driver : {true, false}) {
    DriverRegistration registration(with_driver);
    std::string name = with_driver ? "odbc" : "parser";
    files[name] = out / (name + ".sqlite");
    auto result = run_ok(
        {agent_program().string(), "snapshot", dir.path().string(), "--out", files[name].string()});
    EXPECT_NE(result.out.find("] "
                              "  read "),
              std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find(" tables for years [24, 25]\n"), std::string::npos) << result.out;
    auto probe = run_ok({agent_program().string(), "probe", dir.path().string(), "--json"});
    engines[name] = nlohmann::json::parse(probe.out)["engine"];
  }
  EXPECT_EQ(engines["odbc"], "odbc");
  EXPECT_EQ(engines["parser"], "jetcask");

  SnapshotFile odbc(files["odbc"]), parser(files["parser"]);
  auto tables = odbc.view().tables();
  EXPECT_EQ(tables, parser.view().tables());
  EXPECT_GE(tables.size(), 20u);
  for (const auto& table : tables) {
    EXPECT_EQ(odbc.view().count(table), parser.view().count(table)) << table;
    auto a = odbc.view().columns(table), b = parser.view().columns(table);
    if (table == "STTran24__SIHdr") {
      // The driver reads the .mdb and wins at once; only the parser reads the .Imp.
      EXPECT_EQ(a.size() + 1, b.size());
      continue;
    }
    EXPECT_EQ(std::set<std::string>(a.begin(), a.end()), std::set<std::string>(b.begin(), b.end()))
        << table;
  }
  // Dates: "T" between date and time from the driver, a space from the parser.
  const std::string separator =
      "SELECT DISTINCT substr(SIDate, 11, 1) FROM STTran25__SIHdr "
      "WHERE SIDate IS NOT NULL AND length(SIDate) > 10";
  EXPECT_EQ(odbc.view().column_of(separator), std::vector<std::string>{"T"});
  EXPECT_EQ(parser.view().column_of(separator), std::vector<std::string>{" "});
}

}  // namespace
