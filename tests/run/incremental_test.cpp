// Whole `agent sync` processes against the test server, run after run on one
// company folder: files whose bytes are those of the last complete upload are
// not read again, tables the tenant holds already are not sent, and after
// every run each raw table holds what a full replace would have put there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "platform/platform.h"
#include "run/sync_state.h"
#include "run_fixture.h"

namespace quillfeed::testing {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

const std::vector<std::string> STEMS = {"STTran25", "ACTran25", "STTran26", "ACTran26"};

class Incremental : public ::testing::Test {
 protected:
  AgentMachine machine;
  Tenant tenant = provision_tenant();
  TempDir folders;
  std::filesystem::path folder = folders / "company";

  void SetUp() override {
    write_company();
    machine.configure(tenant, folder.string());
  }

  // The year files of a company; with `amended_year`, that year's first
  // invoice has another remark and nothing else differs.
  void write_company(int amended_year = -1) {
    std::vector<std::string> args{"--years", "25-26", "--rows", "800", "--no-expected"};
    if (amended_year >= 0) args.insert(args.end(), {"--amend", std::to_string(amended_year)});
    sample_company(folder, args);
    for (const char* file : {"AcMast.mdb", "STMast.mdb"}) std::filesystem::remove(folder / file);
  }

  std::filesystem::path state_file() const {
    return machine.root() / "ProgramData" / "Quillfeed" / sync_state::FILE_NAME;
  }

  // Runs one sync that must end done; returns its own log messages.
  std::vector<std::string> sync(const std::vector<std::string>& args = {"sync"}) {
    auto r = machine.agent(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto log = messages_of(machine.log_text());
    auto header = std::find_if(log.rbegin(), log.rend(), [](const std::string& line) {
      return line.starts_with("=== Quillfeed agent ");
    });
    return {header.base() - 1, log.end()};
  }

  // The names after `prefix` in the lines that start with it, up to the colon.
  static std::set<std::string> named(const std::vector<std::string>& log,
                                     const std::string& prefix) {
    std::set<std::string> names;
    for (const auto& line : log)
      if (line.starts_with(prefix))
        names.insert(line.substr(prefix.size(), line.find(':') - prefix.size()));
    return names;
  }

  // The names that the log's "  NAME: <ending>" lines give.
  static std::set<std::string> named_with(const std::vector<std::string>& log,
                                          std::string_view ending) {
    std::set<std::string> names;
    for (const auto& line : log)
      if (line.ends_with(ending)) names.insert(line.substr(2, line.find(':') - 2));
    return names;
  }

  static std::set<std::string> stems_not_read(const std::vector<std::string>& log) {
    return named_with(log, ": same files as at the last upload - not read again");
  }

  // The tables of files read again that proved the same as at the last upload.
  static std::set<std::string> tables_not_stored(const std::vector<std::string>& log) {
    return named_with(log, ": same rows as at the last upload - not stored");
  }

  // Every raw table equals a full read of the folder, and the newest marker
  // row counts every table and row of it.
  void expect_tenant_equals_folder() {
    auto snapshot = snapshot::build_sqlite(folder, {});
    auto tables = snapshot_tables(folder);
    std::int64_t total = 0;
    for (const auto& [name, rows] : tables) {
      total += rows;
      EXPECT_EQ(server_rows(tenant, name), snapshot_rows(snapshot.db(), name)) << name;
    }
    auto rows = marker_rows(tenant);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().status, "done");
    EXPECT_EQ(rows.back().tables, std::to_string(tables.size()));
    EXPECT_EQ(rows.back().rows, std::to_string(total));
    table_count = tables.size();
  }

  std::string totals(std::size_t sent) const {
    return "  " + std::to_string(sent) + " of " + std::to_string(table_count) + " tables sent, " +
           std::to_string(table_count - sent) + " unchanged";
  }

  void alter_on_server(const std::string& sql) { admin().exec(sql); }
  std::string raw(const std::string& table) const {
    return pg::quote_ident(tenant.schema) + "." + pg::quote_ident(table);
  }

  std::size_t table_count = 0;
};

TEST_F(Incremental, OnlyChangedFilesAreReadAndOnlyChangedTablesSent) {
  auto first = sync();
  expect_tenant_equals_folder();
  ASSERT_GT(table_count, 8u);
  EXPECT_EQ(named(first, "  uploaded ").size(), table_count);
  EXPECT_THAT(first, Contains(totals(table_count)));
  EXPECT_THAT(stems_not_read(first), IsEmpty());

  // Nothing changed: nothing is read, nothing sent.
  auto second = sync();
  expect_tenant_equals_folder();
  EXPECT_THAT(stems_not_read(second), UnorderedElementsAreArray(STEMS));
  EXPECT_THAT(named(second, "  uploaded "), IsEmpty());
  EXPECT_EQ(named(second, "  unchanged ").size(), table_count);
  EXPECT_THAT(second, Contains(totals(0)));

  // One row of the current year's invoice file: that file alone is read, of
  // its tables only the changed one is stored, and only that one is sent.
  write_company(26);
  auto third = sync();
  expect_tenant_equals_folder();
  EXPECT_THAT(stems_not_read(third),
              UnorderedElementsAreArray({"STTran25", "ACTran25", "ACTran26"}));
  EXPECT_THAT(tables_not_stored(third),
              UnorderedElementsAreArray(
                  {"STTran26__SIDtl", "STTran26__Stock", "STTran26__RcHdr", "STTran26__RcDtl1"}));
  EXPECT_THAT(named(third, "  uploaded "), UnorderedElementsAreArray({"STTran26__SIHdr"}));
  EXPECT_THAT(third, Contains(totals(1)));
  // What the run kept of the tables it did not store lets the next one read
  // nothing.
  auto after_third = sync();
  EXPECT_EQ(stems_not_read(after_third).size(), STEMS.size());
  EXPECT_THAT(after_third, Contains(totals(0)));

  // Tables changed or dropped on the server are sent again, read from their
  // files; the other files stay unread.
  alter_on_server("update " + raw("AcTran25__AcBal") + " set \"AcCode\" = 'X' where ctid = " +
                  "(select ctid from " + raw("AcTran25__AcBal") + " limit 1)");
  alter_on_server("drop table " + raw("STTran25__Stock"));
  alter_on_server("delete from " + raw("STTran26__SIDtl") + " where ctid = (select ctid from " +
                  raw("STTran26__SIDtl") + " limit 1)");
  alter_on_server("alter table " + raw("AcTran26__GRLedger") + " add column extra text");
  auto fourth = sync();
  expect_tenant_equals_folder();
  EXPECT_THAT(stems_not_read(fourth), IsEmpty());
  EXPECT_THAT(named(fourth, "  uploaded "),
              UnorderedElementsAreArray(
                  {"AcTran25__AcBal", "STTran25__Stock", "STTran26__SIDtl", "AcTran26__GRLedger"}));
  EXPECT_EQ(tables_not_stored(fourth).size(), table_count - 4);
  EXPECT_THAT(fourth, Contains(totals(4)));

  // --full reads every file and sends every table.
  auto full = sync({"sync", "--full"});
  expect_tenant_equals_folder();
  EXPECT_THAT(stems_not_read(full), IsEmpty());
  EXPECT_EQ(named(full, "  uploaded ").size(), table_count);
}

// Any statement that writes to a held table, even one that changes no row or
// runs where triggers are off, makes the next run send that table again,
// read from its file; the other files stay unread. Checking a held table
// reads the catalog, not its rows.
TEST_F(Incremental, EveryWriteToAHeldTableMakesTheNextRunSendIt) {
  sync();
  expect_tenant_equals_folder();
  struct Case {
    std::string table;
    std::string sql;  // run by the administrator, with the table's name for @
  };
  const std::vector<Case> cases = {
      {"STTran26__SIHdr", "insert into @ select * from @ limit 1"},
      {"STTran26__SIDtl",
       "update @ set \"ItemCode\" = \"ItemCode\" where ctid = (select ctid from @ limit 1)"},
      {"AcTran25__AcBal", "delete from @ where ctid = (select ctid from @ limit 1)"},
      {"STTran25__Stock", "truncate @"},
      {"AcTran26__GRLedger", "delete from @ where false"},
      {"STTran25__SIHdr",
       "set session_replication_role = replica; insert into @ select * from @ "
       "limit 1; reset session_replication_role"},
      {"AcTran25__GRLedger",
       "alter table @ disable trigger qf_guard; delete from @ where ctid = (select ctid from @ "
       "limit 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string sql = c.sql;
    for (auto at = sql.find('@'); at != std::string::npos; at = sql.find('@', at))
      sql.replace(at, 1, raw(c.table));
    admin().exec_script(sql);
    auto log = sync();
    EXPECT_THAT(named(log, "  uploaded "), UnorderedElementsAreArray({c.table}));
    EXPECT_THAT(log, Contains(totals(1)));
    expect_tenant_equals_folder();
    // Sent again, the table is guarded again: the next run sends nothing.
    EXPECT_THAT(sync(), Contains(totals(0)));
  }
}

// A state file that is gone, torn or from another schema only means a full
// read: the tenant still holds every table, so nothing is sent.
TEST_F(Incremental, AMissingOrUnreadableStateMeansAFullReadWithTheSameResult) {
  sync();
  expect_tenant_equals_folder();
  ASSERT_TRUE(std::filesystem::exists(state_file()));
  const std::string saved = read_file(state_file());
  const std::string other_schema = [&] {
    auto text = saved;
    auto at = text.find(tenant.schema);
    return text.replace(at, tenant.schema.size(), tenant.schema + "x");
  }();
  for (const std::string& state :
       {std::string(), std::string("{\"format\": 1, \"stems\""), std::string("[]"), other_schema}) {
    SCOPED_TRACE(state);
    if (state.empty())
      std::filesystem::remove(state_file());
    else
      write_file(state_file(), state);
    auto log = sync();
    expect_tenant_equals_folder();
    EXPECT_THAT(stems_not_read(log), IsEmpty());
    EXPECT_THAT(named(log, "  uploaded "), IsEmpty());
    EXPECT_THAT(log, Contains(totals(0)));
    // The run leaves a good state again.
    EXPECT_THAT(stems_not_read(sync()), UnorderedElementsAreArray(STEMS));
  }
}

// Column changes that keep every row's xmin (a column dropped and added again
// under its name, a type changed without a rewrite): the next run sends the
// table again.
TEST_F(Incremental, ColumnChangesThatKeepTheRowsAreSeen) {
  sync();
  expect_tenant_equals_folder();
  const std::string table = "STTran26__SIHdr";
  auto last_column = admin().exec(
      "select column_name from information_schema.columns where table_schema = $1 "
      "and table_name = $2 order by ordinal_position desc limit 1",
      {tenant.schema, table});
  const std::string column = pg::quote_ident(last_column.text(0, 0));
  const std::vector<std::string> changes = {
      "alter table " + raw(table) + " drop column " + column + "; alter table " + raw(table) +
          " add column " + column + " text",
      "alter table " + raw(table) + " alter column " + column + " type varchar",
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change);
    admin().exec_script(change);
    auto log = sync();
    EXPECT_THAT(named(log, "  uploaded "), UnorderedElementsAreArray({table}));
    expect_tenant_equals_folder();
  }
}

// A stem entry of the state that lists no table, or that does not parse
// whole, counts as unknown: that stem's files are read, the others' are not.
TEST_F(Incremental, AStemEntryWithoutTablesOrTornIsReadAgain) {
  sync();
  const auto saved = nlohmann::ordered_json::parse(read_file(state_file()));
  for (const std::string part : {"tables", "engine"}) {
    SCOPED_TRACE(part);
    auto state = saved;
    if (part == "tables")
      state["stems"]["STTran26"]["tables"] = nlohmann::ordered_json::array();
    else
      state["stems"]["STTran26"].erase("engine");
    write_file(state_file(), state.dump());
    auto log = sync();
    expect_tenant_equals_folder();
    EXPECT_THAT(stems_not_read(log),
                UnorderedElementsAreArray({"STTran25", "ACTran25", "ACTran26"}));
    EXPECT_THAT(named(log, "  uploaded "), IsEmpty());
    EXPECT_EQ(marker_rows(tenant).back().data_to.substr(0, 4), "2026");
  }
}

// A digest counts with the name of its algorithm: one kept under another
// algorithm's name never passes for the file's or the table's own, even with
// the same hex digits. So a new digest algorithm reads every file, and sends
// every table, once.
TEST_F(Incremental, ADigestUnderAnotherAlgorithmsNameCountsAsChanged) {
  sync();
  expect_tenant_equals_folder();
  const std::string own = std::string(platform::Digest::ALGORITHM) + ":";
  const std::string other = own == "sha256:" ? "blake2b-256:" : "sha256:";
  const auto renamed = [&](std::string digest) {
    EXPECT_TRUE(digest.starts_with(own)) << digest;
    return digest.replace(0, own.size(), other);
  };

  // The files' digests in the state.
  auto state = nlohmann::ordered_json::parse(read_file(state_file()));
  for (auto& [stem, entry] : state["stems"].items())
    for (auto& [file, digest] : entry["files"].items()) digest = renamed(digest.get<std::string>());
  write_file(state_file(), state.dump());
  auto log = sync();
  EXPECT_THAT(stems_not_read(log), IsEmpty());
  EXPECT_THAT(named(log, "  uploaded "), IsEmpty()) << "the tenant holds every table";
  expect_tenant_equals_folder();

  // The tables' labels on the server.
  const std::string label = "quillfeed content=" + own;
  auto labels = admin().exec(
      "select c.relname, obj_description(c.oid, 'pg_class') from pg_class c "
      "join pg_namespace n on n.oid = c.relnamespace where n.nspname = $1 and c.relkind = 'r' "
      "and starts_with(obj_description(c.oid, 'pg_class'), $2)",
      {tenant.schema, label});
  ASSERT_EQ(labels.rows(), static_cast<int>(table_count));
  std::vector<std::string> tables;
  for (int i = 0; i < labels.rows(); ++i) {
    tables.push_back(labels.text(i, 0));
    const std::string comment = labels.text(i, 1);
    alter_on_server("comment on table " + raw(tables.back()) + " is " +
                    pg::quote_literal("quillfeed content=" + renamed(comment.substr(18))));
  }
  log = sync();
  EXPECT_THAT(named(log, "  uploaded "), UnorderedElementsAreArray(tables));
  expect_tenant_equals_folder();
  EXPECT_THAT(stems_not_read(sync()), UnorderedElementsAreArray(STEMS));
}

}  // namespace
}  // namespace quillfeed::testing
