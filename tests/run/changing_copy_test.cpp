// A file that changes while it is copied, through the run entry against the
// real server: it is copied again until a copy is the file as it stood, and
// when it never holds still its tables are left out with a warning while the
// tenant keeps what it held. The file is rewritten by a hook between the
// pieces of each copy (changing_copy_run.cpp), so every run goes the same way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "run_fixture.h"

namespace quillfeed::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;

const std::vector<std::string> SALES = {"SIHdr", "SIDtl", "Stock", "RcHdr", "RcDtl1"};

class ChangingCopy : public ::testing::Test {
 protected:
  AgentMachine machine;
  Tenant tenant = provision_tenant();
  TempDir folders;
  // Two versions of the same company's year files.
  fs::path a = year_files(folders / "a", "25-26", 300);
  fs::path b = year_files(folders / "b", "25-26", 360);
  fs::path live = folders / "live";
  std::map<std::string, std::int64_t> rows_a = as_map(snapshot_tables(a));
  std::map<std::string, std::int64_t> rows_b = as_map(snapshot_tables(b));

  void SetUp() override {
    fs::copy(a, live);
    machine.configure(tenant, live.string());
  }

  // One run whose copies of `file` see it rewritten `rewrites` times (-1: always).
  platform::ChildResult changing_run(const std::string& file, int rewrites) {
    machine.program = binary_dir() / "tests" / "run" / "changing_copy_run";
    machine.test_timings = false;
    auto r = machine.agent({(live / file).string(), (a / file).string(), (b / file).string(),
                            std::to_string(rewrites)});
    machine.program.clear();
    machine.test_timings = true;
    return r;
  }

  std::int64_t rows_held(const std::string& table) {
    return std::stoll(admin()
                          .exec("select count(*) from " + pg::quote_ident(tenant.schema) + "." +
                                pg::quote_ident(table))
                          .text(0, 0));
  }

  static std::map<std::string, std::int64_t> as_map(
      const std::vector<std::pair<std::string, std::int64_t>>& tables) {
    return {tables.begin(), tables.end()};
  }
};

TEST_F(ChangingCopy, AFileRewrittenDuringItsCopyIsCopiedAgain) {
  ASSERT_NE(rows_a.at("STTran26__SIHdr"), rows_b.at("STTran26__SIHdr"));
  auto r = changing_run("STTran26.mdb", 1);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  auto log = messages_of(machine.log_text());
  EXPECT_EQ(count_of(log, "  STTran26.mdb changed while it was copied - copying it again in "), 1)
      << r.out;
  auto rows = marker_rows(tenant);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "done");
  EXPECT_EQ(rows[0].error, "");
  // The year-26 sales tables are those of the file as it now is.
  EXPECT_TRUE(read_file(live / "STTran26.mdb") == read_file(b / "STTran26.mdb"));
  for (const auto& [table, count] : rows_a) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rows_held(table), table.starts_with("STTran26") ? rows_b.at(table) : count);
  }
}

TEST_F(ChangingCopy, AFileThatNeverHoldsStillIsLeftOutAndTheTenantKeepsItsTables) {
  ASSERT_EQ(machine.sync().exit_code, 0);
  for (const char* file : {"STTran26.mdb", "ACTran26.mdb"})
    fs::copy_file(b / file, live / file, fs::copy_options::overwrite_existing);
  ASSERT_NE(rows_a.at("AcTran26__GRLedger"), rows_b.at("AcTran26__GRLedger"));

  auto r = changing_run("STTran26.mdb", -1);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  std::string unread;
  for (const auto& table : SALES)
    unread += (unread.empty() ? "not read: " : "; ") + ("STTran26__" + table) +
              " (STTran26.mdb kept changing while it was copied)";
  auto rows = marker_rows(tenant);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].status, "done");
  EXPECT_EQ(rows[1].error, unread);
  auto log = messages_of(machine.log_text());
  EXPECT_EQ(count_of(log, "  STTran26.mdb changed while it was copied - copying it again in "), 4);
  EXPECT_THAT(log, Contains("WARNING: uploaded what could be read; " + unread));
  auto status = messages_of(machine.agent({"status"}).out);
  ASSERT_FALSE(status.empty());
  EXPECT_TRUE(status[0].ends_with("DONE WITH WARNING")) << status[0];

  for (const auto& [table, count] : rows_a) {
    SCOPED_TRACE(table);
    // The changed ledger file is uploaded; the sales file that never held
    // still leaves the tenant's earlier tables as they were.
    EXPECT_EQ(rows_held(table), table.starts_with("AcTran26") ? rows_b.at(table) : count);
  }
}

// A file is copied only when its bytes, read where it lies, differ from the
// last upload's: a run with nothing changed copies nothing, and after one
// file changed that file alone is copied and read.
TEST_F(ChangingCopy, OnlyFilesThatDifferFromTheLastUploadAreCopied) {
  const auto copied = [](const std::string& out) {
    std::set<std::string> files;
    for (const auto& line : lines_of(out))
      if (line.starts_with("copying ")) files.insert(line.substr(8));
    return files;
  };
  std::set<std::string> every;
  for (const auto& entry : fs::directory_iterator(live)) every.insert(entry.path().filename());
  ASSERT_EQ(every.size(), 4u);

  auto first = changing_run("STTran26.mdb", 0);
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(copied(first.out), every);

  auto second = changing_run("STTran26.mdb", 0);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_THAT(copied(second.out), ::testing::IsEmpty()) << second.out;
  // The log holds both runs: only the first sent anything.
  EXPECT_EQ(count_of(messages_of(machine.log_text()), "  uploaded "),
            static_cast<int>(rows_a.size()));

  fs::copy_file(b / "STTran26.mdb", live / "STTran26.mdb", fs::copy_options::overwrite_existing);
  auto third = changing_run("STTran26.mdb", 0);
  ASSERT_EQ(third.exit_code, 0) << third.out << third.err;
  EXPECT_EQ(copied(third.out), std::set<std::string>{"STTran26.mdb"});
  for (const auto& [table, count] : rows_a) {
    SCOPED_TRACE(table);
    EXPECT_EQ(rows_held(table), table.starts_with("STTran26") ? rows_b.at(table) : count);
  }
  auto rows = marker_rows(tenant);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) EXPECT_EQ(row.status, "done");
}

// Across a fleet a session doing nothing while its PC reads files ties up a
// pooler slot: the run holds none while the folder is read.
TEST_F(ChangingCopy, NoServerSessionIsHeldWhileTheFolderIsRead) {
  ASSERT_EQ(machine.sync().exit_code, 0);
  fs::copy_file(b / "STTran26.mdb", live / "STTran26.mdb", fs::copy_options::overwrite_existing);
  machine.env["QF_TEST_SESSIONS_OF"] = tenant.role;
  auto r = changing_run("STTran26.mdb", 0);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("sessions while reading: 0\n"));
  auto rows = marker_rows(tenant);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].status, "done");
  EXPECT_EQ(rows_held("STTran26__SIHdr"), rows_b.at("STTran26__SIHdr"));
}

}  // namespace
}  // namespace quillfeed::testing
