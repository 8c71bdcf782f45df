// Whole `agent` runs over folders and queues that are odd in one way each:
// every oddity must leave a trace in the run log, the queue or the marker row
// without costing the run what it could still do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "jetcask/jetcask.h"
#include "jetforge/jetforge.h"
#include "run_fixture.h"

namespace quillfeed::testing {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class RunTraces : public ::testing::Test {
 protected:
  AgentMachine machine;
  Tenant tenant = provision_tenant();
  TempDir folders;
};

// A year file whose only table is an invoice header with the dates as text.
std::filesystem::path invoices_dated(const std::filesystem::path& folder,
                                     const std::vector<std::string>& dates) {
  std::filesystem::create_directories(folder);
  jetforge::Database db(jetforge::Format::Jet4);
  auto& table = db.add_table(
      "SIHdr", {{"InvNo", jetforge::Type::Text, 12}, {"SIDate", jetforge::Type::Text, 20}});
  int number = 0;
  for (const auto& date : dates) table.add_row({"IV" + std::to_string(++number), date});
  db.write(folder / "STTran26.mdb");
  return folder;
}

TEST_F(RunTraces, AnInvoiceDateTheServerWouldRefuseLeavesDataToEmpty) {
  struct Case {
    std::string newest, data_to;
  } cases[] = {
      {"2026-02-28", "2026-02-28"}, {"2026-02-30", ""}, {"2026-13-01", ""},
      {"0000-01-01", ""},           {"26-02-2026", ""}, {"2026-02-2x", ""},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newest);
    auto folder = invoices_dated(folders / std::to_string(++run), {c.newest});
    machine.configure(tenant, folder.string());
    auto r = machine.sync();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto rows = marker_rows(tenant);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(run));
    EXPECT_EQ(rows.back().status, "done");
    EXPECT_EQ(rows.back().data_to, c.data_to);
    const std::string refused =
        "  the newest invoice date '" + c.newest + "' is not a calendar date; data to left empty";
    EXPECT_EQ(count_of(messages_of(r.out), refused), c.data_to.empty() ? 1 : 0);
  }
}

// A marker table the tenant's role does not own: the run cannot even start
// its row, and passes the error up; a scheduled run has no console, so the
// run log and the queue must hold it too.
TEST_F(RunTraces, AnErrorPassedUpIsInTheRunLogAndTheQueue) {
  auto folder = invoices_dated(folders / "company", {"2026-03-01"});
  machine.configure(tenant, folder.string());
  admin().exec("create table " + pg::quote_ident(tenant.schema) + ".sync_marker (id integer)");

  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  ASSERT_THAT(r.err, StartsWith("agent: "));
  const std::string error = r.err.substr(7, r.err.find('\n') - 7);
  EXPECT_THAT(error, HasSubstr("sync_marker"));
  EXPECT_THAT(messages_of(machine.log_text()), Contains("=== FAILED: " + error + " ==="));
  auto queue = nlohmann::json::parse(read_file(machine.pending()));
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["message"], "sync stopped before it could record its run: " + error);
}

// A year file of two tables whose detail table has its definition bytes
// (column and index counts) overwritten, as a torn write would leave them.
std::filesystem::path detail_table_damaged(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  jetforge::Database db(jetforge::Format::Jet4);
  auto& header = db.add_table(
      "SIHdr", {{"InvNo", jetforge::Type::Text, 12}, {"SIDate", jetforge::Type::Text, 20}});
  header.add_row({std::string("IV1"), std::string("2026-03-01")});
  header.add_row({std::string("IV2"), std::string("2026-03-02")});
  auto& detail =
      db.add_table("SIDtl", {{"InvNo", jetforge::Type::Text, 12}, {"Qty", jetforge::Type::Long}});
  detail.add_row({std::string("IV1"), std::int64_t{3}});
  const auto file = folder / "STTran26.mdb";
  db.write(file);

  std::int64_t page = 0;
  const jetcask::Jetcask parsed(file);
  for (const auto& [name, first_page] : parsed.catalog())
    if (name == "SIDtl") page = first_page;
  EXPECT_GT(page, 0);
  std::fstream bytes(file, std::ios::binary | std::ios::in | std::ios::out);
  bytes.seekp(page * 4096 + 45);
  const std::string counts(10, '\xff');
  bytes.write(counts.data(), static_cast<std::streamsize>(counts.size()));
  return folder;
}

TEST_F(RunTraces, ATableNoSourceCanReadIsNamedInItsDoneRowAndTheRestIsUploaded) {
  auto folder = detail_table_damaged(folders / "company");
  machine.configure(tenant, folder.string());
  auto r = machine.sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  auto rows = marker_rows(tenant);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "done");
  EXPECT_EQ(rows[0].tables, "1");
  EXPECT_EQ(rows[0].rows, "2");
  EXPECT_THAT(rows[0].error,
              MatchesRegex(R"(not read: STTran26__SIDtl \(STTran26\.mdb( \(ODBC\))?: .+\))"));
  auto uploaded = admin().exec("select count(*) from " + pg::quote_ident(tenant.schema) +
                               ".\"STTran26__SIHdr\"");
  EXPECT_EQ(uploaded.text(0, 0), "2");
  auto log = messages_of(r.out);
  EXPECT_THAT(log, Contains("  could not read " + rows[0].error.substr(10)));
  EXPECT_THAT(log, Contains("WARNING: uploaded what could be read; " + rows[0].error));

  auto status = machine.agent({"status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  auto said = messages_of(status.out);
  ASSERT_FALSE(said.empty());
  EXPECT_THAT(said[0], EndsWith("  DONE WITH WARNING"));
  EXPECT_THAT(said, Contains("warning  : " + rows[0].error));
}

TEST_F(RunTraces, TheRunLogNamesTheVariantReadWhenAYearHasSeveral) {
  const auto folder = folders / "company";
  std::filesystem::create_directories(folder);
  for (const auto& [extension, invoices] : {std::pair{".mdb", 1}, std::pair{".Imp", 2}}) {
    jetforge::Database db(jetforge::Format::Jet4);
    auto& header = db.add_table(
        "SIHdr", {{"InvNo", jetforge::Type::Text, 12}, {"SIDate", jetforge::Type::Text, 20}});
    for (int i = 1; i <= invoices; ++i)
      header.add_row({"IV" + std::to_string(i), std::string("2026-03-01")});
    db.write(folder / (std::string("STTran26") + extension));
  }
  machine.configure(tenant, folder.string());
  auto r = machine.sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(messages_of(r.out), Contains("  STTran26__SIHdr: read from STTran26.Imp"));
  EXPECT_EQ(marker_rows(tenant).back().rows, "2");
}

}  // namespace
}  // namespace quillfeed::testing
