// `agent jet-dump` as a whole process: its output for the SoftTrade folder
// is byte for byte the recorded expected files, and failures go to stderr
// with a non-zero exit while the other tables are still printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

// `agent jet-dump ARGS...`
quillfeed::platform::ChildResult jet_dump(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {quillfeed::testing::agent_program().string(), "jet-dump"};
  argv.insert(argv.end(), args.begin(), args.end());
  return quillfeed::platform::run_child(argv);
}

using quillfeed::testing::read_file;

class JetDumpFile : public ::testing::TestWithParam<std::string> {};

TEST_P(JetDumpFile, PrintsTheExpectedLines) {
  fs::path path = quillfeed::testing::corpus_dir() / "softtrade" / GetParam();
  auto run = jet_dump({path.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out == read_file(path.string() + ".expected.jsonl"));
}

INSTANTIATE_TEST_SUITE_P(Corpus, JetDumpFile,
                         ::testing::Values("AcMast.mdb", "STMast.mdb", "STTran24.mdb",
                                           "ACTran24.mdb", "STTran25.mdb", "ACTran25.mdb"));

TEST(JetDump, NamedTablesAndFailures) {
  fs::path path = quillfeed::testing::corpus_dir() / "softtrade" / "STTran25.mdb";
  auto run = jet_dump({path.string(), "RcDtl1", "NoSuchTable", "Stock"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("NoSuchTable"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("{\"table\": \"RcDtl1\""), 0u);
  EXPECT_NE(run.out.find("\n{\"table\": \"Stock\""), std::string::npos);
  EXPECT_EQ(run.out.find("SIHdr"), std::string::npos);

  auto missing = jet_dump({"/nonexistent/AcMast.mdb"});
  EXPECT_NE(missing.exit_code, 0);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("File /nonexistent/AcMast.mdb not found"), std::string::npos);
}

TEST(JetDump, TableWithoutLiveRowsListsItsColumns) {
  // Its one data page holds deleted rows only.
  fs::path path = quillfeed::testing::corpus_dir() / "repro" / "cash-data.mdb";
  auto run = jet_dump({path.string(), "Real_pokup"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"table\": \"Real_pokup\", \"columns\": [\"id\", \"month_v\", \"Date_v\", "
            "\"id_prod\", \"Sum_d\", \"koshel\", \"comment\"]}\n");
}

}  // namespace
