// Whole `agent sync` processes against the test server, watched from outside:
// the tenant holds one whole upload at every moment, whatever happens to a
// run (killed at any point, another PC's run beside it, a session that keeps
// the tables busy), and the `done` row always describes the tables there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "run_fixture.h"

namespace quillfeed::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

bool no_side_tables(const Tenant& t) {
  auto db = admin();
  return side_tables(db, t.schema).empty();
}

std::string raw(const Tenant& t, const std::string& table) {
  return pg::quote_ident(t.schema) + "." + pg::quote_ident(table);
}

// Every raw table of the folder's snapshot, as the rows it must hold.
using Content = std::map<std::string, std::vector<std::string>>;

Content content_of(const std::filesystem::path& folder) {
  auto snapshot = snapshot::build_sqlite(folder, {});
  Content content;
  for (const auto& [name, rows] : snapshot_tables(folder))
    content[name] = snapshot_rows(snapshot.db(), name);
  return content;
}

void expect_tenant_holds(const Tenant& t, const Content& content) {
  for (const auto& [name, rows] : content) EXPECT_EQ(server_rows(t, name), rows) << name;
}

int done_rows(const Tenant& t) {
  int n = 0;
  for (const auto& row : marker_rows(t)) n += row.status == "done";
  return n;
}

// The pid the agent's newest run-log header names.
std::string last_agent_pid(const AgentMachine& machine) {
  static const std::regex header(R"(run started \(agent [^,]+, pid ([0-9]+)\))");
  std::string pid;
  const auto text = machine.log_text();
  for (std::sregex_iterator m(text.begin(), text.end(), header), end; m != end; ++m)
    pid = (*m)[1].str();
  return pid;
}

// Waits until no session of the tenant's role is left on the server.
void wait_for_no_session(const Tenant& t) {
  auto db = admin();
  for (int i = 0; i < 3000; ++i) {
    if (db.exec("select count(*) from pg_stat_activity where usename like $1", {t.role + "%"})
            .text(0, 0) == "0")
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the killed run's session never went";
}

// One look at the tenant in one statement: each table's row count and label,
// in the order the swap takes them, and the newest done row.
class Reader {
 public:
  Reader(const Tenant& t, std::vector<std::string> tables)
      : db_(admin()), tables_(std::move(tables)) {
    // The labels are read from the catalog with the statement's own snapshot,
    // taken once the tables are locked, like the counts.
    for (const auto& name : tables_)
      sql_ += "select " + pg::quote_literal(name) +
              "::text, count(*)::text, (select obj_description(c.oid, "
              "'pg_class') from pg_class c join pg_namespace n on n.oid = c.relnamespace "
              "where n.nspname = " +
              pg::quote_literal(t.schema) + " and c.relname = " + pg::quote_literal(name) +
              ") from " + raw(t, name) + " union all ";
    sql_ +=
        "select 'done', max(id)::text, '' from " + raw(t, "sync_marker") + " where status = 'done'";
  }

  // name -> "count|label", and "done" -> the newest done id.
  std::map<std::string, std::string> look() {
    auto r = db_.exec(sql_);
    std::map<std::string, std::string> seen;
    for (int i = 0; i < r.rows(); ++i) seen[r.text(i, 0)] = r.text(i, 1) + "|" + r.text(i, 2);
    return seen;
  }

 private:
  pg::Connection db_;
  std::vector<std::string> tables_;
  std::string sql_;
};

class Swap : public ::testing::Test {
 protected:
  AgentMachine machine;
  Tenant tenant = provision_tenant();
  TempDir folders;
};

// A reader polling the tenant on its own connection throughout a sync of a
// seven-year company sees the previous upload or the new one, whole, each
// with its own done row: never a missing or empty table, never two mixed.
TEST_F(Swap, AReaderSeesOneWholeUploadThroughoutASync) {
  auto folder =
      sample_company(folders / "company", {"--years", "20-26", "--rows", "20000", "--no-expected"});
  machine.configure(tenant, folder.string());
  ASSERT_EQ(machine.sync().exit_code, 0);
  std::vector<std::string> tables;
  for (const auto& [name, rows] : snapshot_tables(folder)) tables.push_back(name);
  std::sort(tables.begin(), tables.end());
  ASSERT_GE(tables.size(), 56u);

  Reader reader(tenant, tables);
  const auto before = reader.look();
  std::atomic<bool> stop = false;
  std::vector<std::map<std::string, std::string>> looks;
  std::string failure;
  std::thread poller([&] {
    try {
      while (!stop) {
        looks.push_back(reader.look());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  auto r = machine.agent({"sync", "--full"});
  stop = true;
  poller.join();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(failure, "");
  const auto after = reader.look();
  ASSERT_NE(before.at("done"), after.at("done"));
  for (const auto& name : tables) EXPECT_NE(before.at(name), after.at(name)) << name;

  int old_seen = 0;
  for (const auto& look : looks) {
    if (look == before)
      ++old_seen;
    else if (look != after)
      ADD_FAILURE() << "a look that is neither upload whole";
    for (const auto& name : tables) EXPECT_FALSE(look.at(name).starts_with("0|")) << name;
  }
  EXPECT_GT(old_seen, 0);
}

// kill -9 of the whole agent at points of reading, copying and swapping: the
// tenant still holds the last done upload exactly, and the next run ends done
// and leaves no side table behind.
TEST_F(Swap, AKilledRunLeavesTheLastDoneUpload) {
  const std::filesystem::path folder[2] = {year_files(folders / "a", "25-26", 300), folders / "b"};
  {
    sample_company(folder[1],
                   {"--years", "25-26", "--rows", "300", "--no-expected", "--amend", "26"});
    for (const char* file : {"AcMast.mdb", "STMast.mdb"}) std::filesystem::remove(folder[1] / file);
  }
  const Content content[2] = {content_of(folder[0]), content_of(folder[1])};
  ASSERT_NE(content[0], content[1]);
  std::vector<std::string> tables;
  for (const auto& [name, rows] : content[0]) tables.push_back(name);
  const std::vector<std::string> points = {"reading", "copied " + tables.front(),
                                           "copied " + tables[tables.size() / 2],
                                           "copied " + tables.back(), "swapping"};

  machine.configure(tenant, folder[0].string());
  ASSERT_EQ(machine.sync().exit_code, 0);
  int last = 0;
  for (int kill = 0; kill < 20; ++kill) {
    const auto& point = points[kill % points.size()];
    SCOPED_TRACE(point);
    const int next = 1 - last;
    machine.configure(tenant, folder[next].string());
    const int done_before = done_rows(tenant);
    {
      // Made before the hold, so that a failed assertion lets the held agent
      // go before the future waits for it.
      std::future<platform::ChildResult> run;
      RunHold hold(tenant, point);
      machine.env.insert(hold.env());
      run = std::async(std::launch::async, [&] { return machine.agent({"sync", "--full"}); });
      hold.wait_for_held_run();
      const auto pid = last_agent_pid(machine);
      ASSERT_FALSE(pid.empty());
      EXPECT_EQ(platform::run_child({"kill", "-9", pid}).exit_code, 0);
      EXPECT_NE(run.get().exit_code, 0);
      machine.env.erase("QUILLFEED_TEST_HOLD_AT");
    }
    wait_for_no_session(tenant);
    expect_tenant_holds(tenant, content[last]);
    EXPECT_EQ(done_rows(tenant), done_before);

    auto r = machine.sync();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(no_side_tables(tenant));
    expect_tenant_holds(tenant, content[next]);
    last = next;
  }
}

// Two PCs of one fresh tenant started together: both make the marker table,
// both end done, and the tenant holds one complete upload with its done row.
TEST(SwapTwoPCs, StartedTogetherOnAFreshTenantBothEndDone) {
  TempDir dir;
  const auto folder = year_files(dir / "company", "25-26", 200);
  const auto content = content_of(folder);
  std::int64_t total = 0;
  for (const auto& [name, rows] : content) total += static_cast<std::int64_t>(rows.size());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const Tenant tenant = provision_tenant();
    AgentMachine a, b;
    a.env["QUILLFEED_TEST_HOST_NAME"] = "pc-a";
    b.env["QUILLFEED_TEST_HOST_NAME"] = "pc-b";
    a.configure(tenant, folder.string());
    b.configure(tenant, folder.string());
    auto first = std::async(std::launch::async, [&] { return a.sync(); });
    auto second = std::async(std::launch::async, [&] { return b.sync(); });
    const auto ra = first.get(), rb = second.get();
    EXPECT_EQ(ra.exit_code, 0) << ra.out << ra.err;
    EXPECT_EQ(rb.exit_code, 0) << rb.out << rb.err;
    auto rows = marker_rows(tenant);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
      EXPECT_EQ(row.status, "done") << row.error;
      EXPECT_EQ(row.tables, std::to_string(content.size()));
      EXPECT_EQ(row.rows, std::to_string(total));
    }
    expect_tenant_holds(tenant, content);
    EXPECT_TRUE(no_side_tables(tenant));
  }
}

// A session that keeps reading a raw table: the run gives up within its
// bound with the busy line, the tenant keeps its tables, and the next run,
// with the session gone, is done.
TEST_F(Swap, ASessionHoldingATableEndsTheRunWithTheBusyLine) {
  auto folder = year_files(folders / "company", "26", 300);
  machine.configure(tenant, folder.string());
  ASSERT_EQ(machine.sync().exit_code, 0);
  const auto content = content_of(folder);
  machine.env["QUILLFEED_TEST_LOCK_TIMEOUT"] = "0.05";
  machine.env["QUILLFEED_TEST_SWAP_TRIES"] = "2";
  machine.env["QUILLFEED_TEST_SWAP_PAUSE"] = "0.01";
  const std::string busy = "the tenant's tables were kept busy by other sessions";
  {
    auto session = admin();
    session.exec("begin");
    session.exec("select count(*) from " + raw(tenant, content.begin()->first));
    auto r = machine.agent({"sync", "--full"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto said = messages_of(r.out);
    EXPECT_THAT(said, Contains("attempt 1/2 failed: " + busy));
    EXPECT_THAT(said, Contains("attempt 2/2 failed: " + busy));
    EXPECT_THAT(said.back(), HasSubstr(busy));
    auto rows = marker_rows(tenant);
    EXPECT_EQ(rows.back().status, "failed");
    EXPECT_EQ(rows.back().error, busy);
    session.exec("rollback");
  }
  expect_tenant_holds(tenant, content);
  EXPECT_TRUE(no_side_tables(tenant));
  auto r = machine.agent({"sync", "--full"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_tenant_holds(tenant, content);
}

}  // namespace
}  // namespace quillfeed::testing
