// Whole agent processes over the encrypted channel: a password that fails in
// every way never reaches the log, the queue, the marker rows or the output;
// the environment's client settings change nothing in the upload or in status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_fixture.h"

namespace quillfeed::testing {
namespace {

// Lists the tenant's tables other than sync_marker, sorted by name, so two tenants' lists compare
// element by element.
std::vector<std::string> raw_tables(const Tenant& t) {
  auto db = admin();
  auto r = db.exec(
      "select table_name from information_schema.tables where table_schema = $1 "
      "and table_name <> 'sync_marker' order by 1",
      {t.schema});
  std::vector<std::string> names;
  for (int i = 0; i < r.rows(); ++i) names.push_back(r.text(i, 0));
  return names;
}

std::string table_of(const Tenant& t, const std::string& table) {
  return pg::quote_ident(t.schema) + "." + pg::quote_ident(table);
}

// Rows one table holds and the other lacks, counted both ways.
long long differing_rows(const Tenant& a, const Tenant& b, const std::string& table) {
  auto db = admin();
  // EXCEPT ALL keeps duplicates, so a row held twice in one table and once in the other counts as
  // 1 differing row; 0 means both tables hold the same multiset of rows.
  const auto x = table_of(a, table), y = table_of(b, table);
  return std::stoll(db.exec("select (select count(*) from (table " + x + " except all table " + y +
                            ") d) + (select count(*) from (table " + y + " except all table " + x +
                            ") d)")
                        .text(0, 0));
}

// Counts rows whose text form holds a character outside 0x01-0x7f; the test below needs at least
// one, or an encoding mismatch could not show in the upload.
long long non_ascii_rows(const Tenant& t, const std::string& table) {
  auto db = admin();
  return std::stoll(
      db.exec("select count(*) from " + table_of(t, table) + " r where r::text ~ '[^\\x01-\\x7f]'")
          .text(0, 0));
}

// The output lines of `agent status` without their time stamps.
std::vector<std::string> status_lines(const AgentMachine& machine) {
  // Status must succeed, or the lines compared below would come from an error.
  auto r = machine.agent({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return messages_of(r.out);
}

TEST(AgentChannel, ClientSettingsOfTheEnvironmentChangeNothing) {
  TempDir dir;
  const auto folder = year_files(dir / "company", "25", 300);
  const Tenant plain = provision_tenant();
  const Tenant hostile = provision_tenant();
  AgentMachine plain_pc, hostile_pc;
  // Both machines share TZ, so any difference between them comes only from the PostgreSQL client
  // variables set next.
  plain_pc.env["TZ"] = hostile_pc.env["TZ"] = "Asia/Kolkata";
  hostile_pc.env["PGCLIENTENCODING"] = "WIN1252";
  hostile_pc.env["PGDATESTYLE"] = "German";
  hostile_pc.env["PGTZ"] = "America/Sao_Paulo";
  plain_pc.configure(plain, folder.string());
  hostile_pc.configure(hostile, folder.string());
  // Both uploads must finish before their tables can be compared.
  for (const AgentMachine* pc : {&plain_pc, &hostile_pc}) {
    auto r = pc->sync();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  const auto tables = raw_tables(plain);
  ASSERT_FALSE(tables.empty());
  // Both tenants must hold the same set of tables before their rows are compared one table at a
  // time.
  EXPECT_EQ(raw_tables(hostile), tables);
  long long non_ascii = 0;
  for (const auto& table : tables) {
    EXPECT_EQ(differing_rows(plain, hostile, table), 0) << table;
    non_ascii += non_ascii_rows(hostile, table);
  }
  // Without non-ASCII text in the sample, WIN1252 would change nothing and the equality checks
  // above would pass without testing encoding.
  EXPECT_GT(non_ascii, 0) << "the sample holds text outside ASCII";

  // status reads the marker the same way, and shows its time on this PC's clock.
  const auto hostile_status = status_lines(hostile_pc);
  // Status is run again with the client variables removed; its lines must match the run that had
  // them.
  hostile_pc.env.erase("PGCLIENTENCODING");
  hostile_pc.env.erase("PGDATESTYLE");
  hostile_pc.env.erase("PGTZ");
  EXPECT_EQ(status_lines(hostile_pc), hostile_status);
  ASSERT_FALSE(hostile_status.empty());
  EXPECT_TRUE(hostile_status[0].starts_with("last run : ")) << hostile_status[0];
  // +05:30 is the offset of the machine's TZ, not of PGTZ, so status shows the time on this
  // machine's clock.
  EXPECT_NE(hostile_status[0].find("+05:30  DONE"), std::string::npos) << hostile_status[0];
}

TEST(AgentChannel, NoMessageCarriesThePassword) {
  const std::string secret = "Probe-Sekr3t-5be1a0";
  TempDir dir;
  const auto folder = year_files(dir / "company", "25", 50);
  const Tenant tenant = provision_tenant();
  AgentMachine machine;
  machine.env["QUILLFEED_TEST_CONNECT_ATTEMPTS"] = "1";
  machine.env["QUILLFEED_TEST_NETWORK_CHECKS"] = "1";
  struct Case {
    const char* what;
    std::string host;
    std::string ref;
  };
  // Each case fails differently: a host that does not parse, a server that rejects the login, and
  // a server that cannot be reached.
  const Case cases[] = {
      {"unparsable host", "[::1", TEST_REF},
      {"refused login", "127.0.0.1", TEST_REF},
      {"unreachable server", "127.0.0.2", CLOSED_REF},
  };
  std::string output;
  for (const Case& c : cases) {
    Tenant wrong = tenant;
    wrong.host = c.host;
    wrong.ref = c.ref;
    machine.configure(wrong, folder.string(), secret);
    // Every command must fail in each case; their outputs are gathered so they can be searched for
    // the password at the end.
    for (const char* command : {"sync", "test", "status"}) {
      auto r = machine.agent({command});
      EXPECT_NE(r.exit_code, 0) << c.what << ", " << command;
      output += r.out + r.err;
    }
  }
  const std::string queue = read_file(machine.pending());
  EXPECT_NE(queue.find("could not reach the database"), std::string::npos) << queue;

  // The next run that connects hands the queued failures over as marker rows.
  machine.configure(tenant, folder.string());
  // The tenant's own password is used here, so this sync connects and records the queued failures.
  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  output += r.out + r.err;
  const auto rows = marker_rows(tenant);
  int failed = 0;
  for (const auto& row : rows) {
    failed += row.status == "failed";
    EXPECT_EQ(row.error.find(secret), std::string::npos) << row.error;
  }
  // At least one failed row is expected for each of the three cases.
  EXPECT_GE(failed, 3);

  EXPECT_EQ(queue.find(secret), std::string::npos) << queue;
  const std::string log = machine.log_text();
  // The log must name the unparsable host, which shows it recorded the failures; the password's
  // absence is checked next.
  EXPECT_NE(log.find("[::1"), std::string::npos) << "the log names the host, not the password";
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(output.find(secret), std::string::npos) << output;
}

}  // namespace
}  // namespace quillfeed::testing
