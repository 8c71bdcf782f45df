/*
 * Runs the upload of a snapshot into a tenant schema on a live PostgreSQL server and checks what
 * the tenant's tables, side tables, marker rows and log lines hold afterwards. Snapshot feeds
 * literal rows to the snapshot being uploaded, and Uploader opens a marker row and passes a
 * callback that writes the totals into it. Recorder collects the log lines and takes the place of
 * sleeping, so retry back-offs are only recorded. ServerFault makes one named table refuse or
 * block its inserts through an event trigger, which is why the fault tests put their tenant in a
 * scratch database of their own.
 */
#include "run/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <thread>
#include <variant>

#include "run/marker.h"
#include "run_fixture.h"
#include "testsupport.h"

namespace quillfeed::upload {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::provision_tenant;
using testing::side_tables;
using testing::Tenant;

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Cell = std::optional<std::string>;

// A snapshot filled row by row as a read fills it.
class Snapshot {
 public:
  // Fills the table through a callback that hands over one row per call and returns false after
  // the last. The source is the part before "__", so "STTran25__SIHdr" gives "STTran25".
  void add(const std::string& table, const std::vector<std::string>& columns,
           const std::vector<std::vector<Value>>& rows) {
    std::size_t next = 0;
    snapshot_.add(table, table.substr(0, table.find("__")), columns,
                  [&](std::vector<snapshot::Value>& row) {
                    if (next == rows.size()) return false;
                    row = rows[next++];
                    return true;
                  });
  }
  const snapshot::Snapshot& get() const { return snapshot_; }

 private:
  snapshot::Snapshot snapshot_;
};

// Keeps a SQL NULL as nullopt, apart from empty text, so tests can tell the two apart.
std::vector<std::vector<Cell>> fetch(pg::Connection& conn, const std::string& sql) {
  auto result = conn.exec(sql);
  std::vector<std::vector<Cell>> rows;
  for (int r = 0; r < result.rows(); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < result.columns(); ++c) {
      auto v = result.get(r, c);
      row.push_back(v ? Cell(std::string(*v)) : std::nullopt);
    }
  }
  return rows;
}

// Collects what the upload logs and how long it would have paused.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> pauses;
  LogFn log() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  // Records the pause the upload asks for instead of sleeping, so a 3 s then 6 s back-off costs no
  // time and can be checked.
  PauseFn pause() {
    return [this](std::chrono::milliseconds s) { pauses.push_back(s); };
  }
  Options options() {
    Options o;
    o.log = log();
    o.pause = pause();
    return o;
  }
  // The lines of the tables themselves: sent, unchanged or retried.
  std::vector<std::string> table_lines() const {
    std::vector<std::string> out;
    for (const auto& line : lines)
      if (line.starts_with("  uploaded ") || line.find(") - retrying ") != std::string::npos)
        out.push_back(line);
    return out;
  }
};

// A marker row of its own for each upload, as a run has, and the upload
// itself through the run's entry.
struct Uploader {
  // marker::ensure makes the marker table if it is missing, and start gives this uploader a row id
  // of its own. A test can pass attempt 2 and reuse an earlier id to act as a retry of the same
  // run.
  explicit Uploader(pg::Connection& conn, int attempt = 1) : conn(conn) {
    marker::ensure(conn);
    info.id = marker::start(conn, "test", "uploader");
    info.attempt = attempt;
    info.host = "uploader";
  }
  // No Held is passed here, unlike the test that gives &held. The callback writes the totals into
  // this run's marker row with no error.
  Totals operator()(const Snapshot& snapshot, const std::string& schema, const Options& options) {
    return upload(
        snapshot.get(), conn, schema, info, nullptr,
        [&](const Totals& t) { marker::finish(conn, info.id, std::nullopt, t.tables, t.rows); },
        options);
  }
  // Gives a side table's name from the run info before the upload makes it, so ServerFault can be
  // aimed at that table in advance.
  std::string side(int number) const { return side_name(info, number); }
  pg::Connection& conn;
  RunInfo info;
};

Tenant tenant_in(const std::string& database) {
  testing::TenantOptions options;
  options.database = database;
  return provision_tenant(options);
}

class UploadTest : public ::testing::Test {
 protected:
  // The tenant lives in "postgres" unless a subclass passes its scratch database.
  explicit UploadTest(const std::string& database = "postgres")
      : tenant(tenant_in(database)), db(testing::tenant_connection(tenant)) {}

  // Each call makes a new Uploader, so each run() opens its own marker row.
  Totals run() { return Uploader(db)(snapshot, tenant.schema, recorder.options()); }

  std::string table(const std::string& name) const {
    return pg::quote_ident(tenant.schema) + "." + pg::quote_ident(name);
  }

  Tenant tenant;
  pg::Connection db;
  Snapshot snapshot;
  Recorder recorder;
};

// Makes the server misbehave on one table the upload creates: an event trigger
// (which only a superuser may create) attaches a statement trigger with the
// given PL/pgSQL body to that table each time it is created. An event trigger
// fires for every session of its database, so the tenant must live in a
// ScratchDatabase of the test's own.
class ServerFault {
 public:
  // qf_fault is made unqualified by the tenant's owner and then called as schema.qf_fault, so the
  // owner's connection must create it in the tenant schema. After each CREATE TABLE, the event
  // function matches object_identity against the quoted schema.table. Only that table gets a
  // BEFORE INSERT statement trigger that runs the body and returns null.
  ServerFault(const Tenant& tenant, const std::string& table, const std::string& body)
      : admin_(testing::admin(tenant.database)), name_("qf_fault_" + tenant.slug) {
    auto owner = testing::tenant_connection(tenant);
    owner.exec("create function qf_fault() returns trigger language plpgsql as $fn$ begin " + body +
               " return null; end $fn$");
    admin_.exec("create function public." + name_ +
                "() returns event_trigger language plpgsql as $fn$ declare r record; begin "
                "for r in select * from pg_event_trigger_ddl_commands() "
                "where object_identity = format('%I.%I', '" +
                tenant.schema + "', '" + table +
                "') loop execute format('create trigger qf_fault before insert on %s for each "
                "statement execute function " +
                tenant.schema + ".qf_fault()', r.object_identity); end loop; end $fn$");
    admin_.exec("create event trigger " + name_ +
                " on ddl_command_end when tag in ('CREATE TABLE') execute function public." +
                name_ + "()");
  }
  // Drops the event trigger and its function so that later CREATE TABLEs in the database are left
  // alone; qf_fault in the tenant schema stays.
  ~ServerFault() {
    admin_.exec("drop event trigger if exists " + name_);
    admin_.exec("drop function if exists public." + name_ + "()");
  }
  // A copy would drop the event trigger a second time when it is destroyed.
  ServerFault(const ServerFault&) = delete;
  ServerFault& operator=(const ServerFault&) = delete;

 private:
  pg::Connection admin_;
  std::string name_;
};

// The upload's fixture with its tenant in a database of the test's own.
struct OwnDatabase {
  testing::ScratchDatabase scratch;
};
// OwnDatabase is listed first because bases are built in declaration order. That way scratch
// exists before UploadTest's constructor reads scratch.name().
class UploadFaultTest : OwnDatabase, public UploadTest {
 protected:
  UploadFaultTest() : UploadTest(scratch.name()) {}
};

// Table i gets i + 1 rows, so the totals are 24 tables and 1 + … + 24 = 300 rows.
TEST_F(UploadTest, UploadsEveryTableInByteOrderAndLeavesOthersAlone) {
  const std::vector<std::string> names = {
      "STTran25__SIHdr",        "AcMast__Account",  "STMast__Stock",    "AcTran24__AcBal",
      "AcMast__AcInfo",         "STTran24__SILine", "AcTran25__AcBal",  "STMast__Debtor",
      "AcMast__AcGstRegDetail", "STTran24__SIHdr",  "AcTran24__AcTran", "STMast__Creditor",
      "AcMast__AcGroup",        "STTran25__SILine", "AcTran25__AcTran", "STMast__StockGroup",
      "AcMast__AcType",         "STTran24__PIHdr",  "AcTran24__AcJnl",  "STMast__Location",
      "AcMast__AcCurrency",     "STTran25__PIHdr",  "AcTran25__AcJnl",  "STMast__Salesman"};
  ASSERT_EQ(names.size(), 24u);
  std::int64_t expected_rows = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::vector<std::vector<Value>> rows;
    for (std::size_t r = 0; r <= i; ++r)
      rows.push_back({static_cast<std::int64_t>(r), names[i] + " row " + std::to_string(r)});
    expected_rows += static_cast<std::int64_t>(i + 1);
    snapshot.add(names[i], {"Id", "Text"}, rows);
  }
  // AcMast__Account starts out with another column and a stale row, to show that the upload
  // replaces it whole. STTran19__SIHdr is not in the snapshot and must keep its row.
  db.exec("create table " + table("AcMast__Account") + " (\"Old\" text)");
  db.exec("insert into " + table("AcMast__Account") + " values ('stale')");
  db.exec("create table " + table("STTran19__SIHdr") + " (\"Old\" text)");
  db.exec("insert into " + table("STTran19__SIHdr") + " values ('kept')");

  const auto totals = run();

  EXPECT_EQ(totals.tables, 24);
  EXPECT_EQ(totals.rows, expected_rows);
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  // std::sort compares bytes, and 'C' < 'G' < 'I' < 'T' < 'c'. So AcMast__AcType comes fifth,
  // ahead of AcMast__Account.
  ASSERT_EQ(sorted[0], "AcMast__AcCurrency");
  ASSERT_EQ(sorted[4], "AcMast__AcType");
  ASSERT_EQ(sorted[5], "AcMast__Account");
  std::vector<std::string> expected_lines;
  for (const auto& name : sorted) {
    const auto at = std::find(names.begin(), names.end(), name) - names.begin();
    expected_lines.push_back("  uploaded " + name + ": " + std::to_string(at + 1) + " rows");
    EXPECT_EQ(fetch(db, "select count(*) from " + table(name))[0][0], std::to_string(at + 1))
        << name;
  }
  EXPECT_EQ(recorder.table_lines(), expected_lines);
  EXPECT_TRUE(recorder.pauses.empty());

  auto tables = fetch(db,
                      "select table_name from information_schema.tables where table_schema = "
                      "current_schema() and table_name <> 'sync_marker' "
                      "order by table_name collate \"C\"");
  // 24 uploaded tables plus the untouched STTran19__SIHdr, with sync_marker left out.
  EXPECT_EQ(tables.size(), 25u);
  EXPECT_TRUE(side_tables(db, tenant.schema).empty());
  EXPECT_EQ(fetch(db, "select * from " + table("STTran19__SIHdr")),
            (std::vector<std::vector<Cell>>{{"kept"}}));
  EXPECT_EQ(fetch(db, "select * from " + table("AcMast__Account") + " where \"Id\" = '0'"),
            (std::vector<std::vector<Cell>>{{"0", "AcMast__Account row 0"}}));
  // Every uploaded column is text, even Id, which was given as int64.
  EXPECT_EQ(fetch(db,
                  "select string_agg(distinct data_type, ',') from information_schema.columns "
                  "where table_schema = current_schema() and table_name <> 'STTran19__SIHdr' "
                  "and table_name <> 'sync_marker'"),
            (std::vector<std::vector<Cell>>{{"text"}}));
}

TEST_F(UploadTest, ValuesArriveExactly) {
  struct Case {
    Value value;
    Cell arrives;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // An empty string arrives as null, and the NULs of the 7-byte "ph\0o\0to" are dropped. Doubles
  // come out as the shortest digits that round-trip, keeping ".0" on integral values and switching
  // to exponent form below 1e-4 and from 1e16 up: 0.0001 stays fixed while 1e-05 does not, and
  // 9999999999999998.0 stays fixed while 1e16 does not.
  const std::vector<Case> cases = {
      {std::monostate{}, std::nullopt},
      {std::string(), std::nullopt},
      {std::string("a,b"), "a,b"},
      {std::string("say \"hi\""), "say \"hi\""},
      {std::string("two\r\nlines\nand\rmore"), "two\r\nlines\nand\rmore"},
      {std::string("\"\""), "\"\""},
      {std::string("  padded  "), "  padded  "},
      {std::string("\\."), "\\."},
      {std::string("x\n\\.\ny"), "x\n\\.\ny"},
      {std::string("NULL"), "NULL"},
      {std::string("ph\0o\0to", 7), "photo"},
      {std::string("Café Ünïcødé € 日本 😀"), "Café Ünïcødé € 日本 😀"},
      {std::int64_t{5}, "5"},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {12.5, "12.5"},
      {100.0, "100.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1.5e16, "1.5e+16"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  // T__Values carries N to keep the order and to show null apart from empty; T__Single has the
  // value column alone.
  std::vector<std::vector<Value>> rows, single;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rows.push_back({static_cast<std::int64_t>(i), cases[i].value});
    single.push_back({cases[i].value});
  }
  snapshot.add("T__Values", {"N", "Value"}, rows);
  snapshot.add("T__Single", {"Value"}, single);
  // The quotes in the column name `Qty "each"` are dropped on arrival, giving "Qty each".
  snapshot.add("T__Names", {"Qty \"each\"", "x"}, {{std::int64_t{1}, std::string("y")}});

  // 27 cases in each of two tables plus the one row of T__Names: 55 rows.
  EXPECT_EQ(run().rows, static_cast<std::int64_t>(2 * cases.size() + 1));

  auto multi = fetch(db, "select \"Value\" from " + table("T__Values") + " order by \"N\"::int");
  auto one = fetch(db, "select \"Value\" from " + table("T__Single"));
  ASSERT_EQ(multi.size(), cases.size());
  ASSERT_EQ(one.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(multi[i][0], cases[i].arrives);
    // A lone column cannot tell null from empty: both arrive as empty text.
    EXPECT_EQ(one[i][0], cases[i].arrives.value_or(""));
  }
  EXPECT_EQ(fetch(db, "select \"Qty each\", \"x\" from " + table("T__Names")),
            (std::vector<std::vector<Cell>>{{"1", "y"}}));
}

TEST(UploadRetry, ADataErrorIsRetriedWithGrowingPauses) {
  struct Case {
    int failures;
    bool succeeds;
  };
  // The first `failures` inserts into side table 1 raise 22023, a data error. With 2 failures the
  // third try succeeds; with 3, every try fails and the last error is passed up.
  for (const Case c : {Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.failures);
    testing::ScratchDatabase scratch;
    Tenant own = tenant_in(scratch.name());
    auto conn = testing::tenant_connection(own);
    // nextval is not undone by a rollback, so each try reads a higher number even though the
    // failed copy's transaction is rolled back.
    conn.exec("create sequence copies");
    Uploader run(conn);
    ServerFault fault(own, run.side(1),
                      "if nextval('copies') <= " + std::to_string(c.failures) +
                          " then raise exception 'copy % refused', currval('copies') "
                          "using errcode = '22023'; end if;");
    Snapshot snap;
    snap.add("T__Flaky", {"A", "B"},
             {{std::string("a"), std::int64_t{1}}, {std::string("b"), 2.5}});
    Recorder rec;

    const auto attempt = [&] { return run(snap, own.schema, rec.options()); };
    if (c.succeeds) {
      const auto totals = attempt();
      EXPECT_EQ(totals.rows, 2);
    } else {
      try {
        attempt();
        ADD_FAILURE() << "the upload succeeded";
      } catch (const pg::StatementError& e) {
        EXPECT_EQ(e.sqlstate(), "22023");
        EXPECT_THAT(e.what(), ::testing::HasSubstr("copy 3 refused"));
      }
    }

    std::vector<std::string> expected = {
        "  T__Flaky failed (ERROR:  copy 1 refused) - retrying 2/3",
        "  T__Flaky failed (ERROR:  copy 2 refused) - retrying 3/3"};
    if (c.succeeds) expected.push_back("  uploaded T__Flaky: 2 rows");
    EXPECT_EQ(rec.table_lines(), expected);
    // Three tries give two pauses, doubling from 3 s, in both cases; none follows the final
    // failure.
    EXPECT_THAT(rec.pauses, ElementsAre(3s, 6s));
    if (c.succeeds)
      EXPECT_EQ(fetch(conn, "select * from \"T__Flaky\" order by \"A\""),
                (std::vector<std::vector<Cell>>{{"a", "1"}, {"b", "2.5"}}));
    else
      EXPECT_EQ(fetch(conn, "select to_regclass('\"T__Flaky\"') is null")[0][0], "t");
    EXPECT_TRUE(side_tables(conn, own.schema).empty());
  }
}

// The raw tables stay as the last complete upload left them until the swap:
// a connection lost while the tenth table is copied leaves every one of them
// old, and the next attempt drops what the lost one left before it swaps.
TEST_F(UploadFaultTest, ALostConnectionPassesUpAtOnceAndLeavesEveryTableAsItWas) {
  std::vector<std::string> names;
  for (int i = 1; i <= 12; ++i) {
    char name[16];
    // The zero-padded numbers keep byte order equal to numeric order, so the tenth table copied is
    // T__Tbl10 and the nine before it are names[0..8].
    std::snprintf(name, sizeof name, "T__Tbl%02d", i);
    names.push_back(name);
    snapshot.add(name, {"V"}, {{std::string("new ") + name}});
    db.exec("create table " + table(name) + " (\"V\" text)");
    db.exec("insert into " + table(name) + " values ('old')");
  }
  const std::string key = "hashtext('" + tenant.schema + "')";
  Uploader first(db);
  // The tenth side table's insert takes a transaction advisory lock on a key that the admin
  // session already holds, so that copy blocks until the backend is ended.
  ServerFault fault(tenant, first.side(10), "perform pg_advisory_xact_lock(" + key + ");");
  auto admin = testing::admin(tenant.database);
  admin.exec("select pg_advisory_lock(" + key + ")");

  std::exception_ptr failure;
  std::thread uploader([&] {
    try {
      first(snapshot, tenant.schema, recorder.options());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Wait until the copy of the tenth table is stuck on the lock, then end it.
  std::string pid;
  // Polls for up to 3000 × 10 ms for the tenant's session waiting on the advisory lock.
  for (int i = 0; i < 3000 && pid.empty(); ++i) {
    auto r = admin.exec(
        "select pid from pg_stat_activity where usename = $1 and wait_event = 'advisory'",
        {tenant.role});
    if (r.rows() > 0)
      pid = r.text(0, 0);
    else
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(pid.empty()) << "the copy never reached the tenth table";
  admin.exec("select pg_terminate_backend($1::int)", {pid});
  uploader.join();
  // The ended backend took its transaction lock with it; this frees the admin's session lock.
  admin.exec("select pg_advisory_unlock(" + key + ")");

  ASSERT_TRUE(failure);
  EXPECT_THROW(std::rethrow_exception(failure), pg::ConnectionError);
  std::string said;
  for (const auto& line : recorder.lines) said += line + "\n";
  ASSERT_EQ(recorder.lines.size(), 9u) << said;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(recorder.lines[i], "  uploaded " + names[i] + ": 1 rows");
  // A lost connection is not retried: no pause, and only the nine uploaded lines.
  EXPECT_TRUE(recorder.pauses.empty());
  for (const auto& name : names)
    EXPECT_EQ(fetch(admin, "select * from " + table(name)),
              (std::vector<std::vector<Cell>>{{"old"}}))
        << name;
  // The nine side tables copied before the loss are still there, while every raw table still reads
  // 'old'.
  EXPECT_EQ(side_tables(admin, tenant.schema).size(), 9u);

  auto again = testing::tenant_connection(tenant);
  Uploader second(again, 2);
  // Reuses the first uploader's run id with attempt 2, so that the new upload starts by dropping
  // the nine side tables left behind.
  second.info.id = first.info.id;
  Recorder next;
  EXPECT_EQ(second(snapshot, tenant.schema, next.options()).sent, 12);
  EXPECT_EQ(next.lines.front(), "  dropped 9 side table(s) left by earlier runs");
  for (const auto& name : names)
    EXPECT_EQ(fetch(admin, "select * from " + table(name)),
              (std::vector<std::vector<Cell>>{{"new " + name}}))
        << name;
  EXPECT_TRUE(side_tables(admin, tenant.schema).empty());
}

// Two PCs of one tenant: a run whose swap comes after a later-started run's
// done row keeps the later upload in place and ends done all the same.
// The held tables are checked before the files are copied: the check must not
// keep a transaction open meanwhile, or another PC's swap would wait on it.
// A labelled table without its guard (as an earlier agent version sent it) is
// scanned once and guarded when no row changed, and sent again when one did.
TEST_F(UploadTest, TheHeldCheckKeepsNothingOpenWhileTheFilesAreCopied) {
  snapshot.add("AcMast__Item", {"Code"}, {{std::string("a")}, {std::string("b")}});
  snapshot.add("AcMast__Old", {"Code"}, {{std::string("a")}});
  snapshot.add("AcMast__Gone", {"Code"}, {{std::string("a")}});
  run();
  // Dropping qf_guard makes these two tables labelled but unguarded. The update writes the same
  // value, yet Held must still report AcMast__Gone as changed.
  for (const char* name : {"AcMast__Old", "AcMast__Gone"})
    db.exec("drop trigger qf_guard on " + table(name));
  db.exec("update " + table("AcMast__Gone") + " set \"Code\" = 'a'");
  const auto tables = snapshot.get().table_info();
  // The backend pid of db, so that the admin session can watch its state.
  const std::string pid = db.exec("select pg_backend_pid()::text").text(0, 0);
  Held held(db, tenant.schema, 1s);
  std::map<std::string, bool> holds;
  for (const auto& t : tables) holds[t.name] = held.holds(t);
  EXPECT_EQ(holds, (std::map<std::string, bool>{
                       {"AcMast__Gone", false}, {"AcMast__Item", true}, {"AcMast__Old", true}}));
  auto admin = testing::admin();
  std::string state;
  // Waits up to 500 × 20 ms for "idle", not "idle in transaction", showing the check left no
  // transaction open.
  for (int i = 0; i < 500 && state != "idle"; ++i) {
    state =
        admin.exec("select coalesce(state, '') from pg_stat_activity where pid = $1::int", {pid})
            .text(0, 0);
    if (state != "idle") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(state, "idle");
  // Whatever timeout Held used for its check is not left on the shared connection.
  EXPECT_EQ(db.exec("show lock_timeout").text(0, 0), admin.exec("show lock_timeout").text(0, 0));

  // The old table is guarded now: a write removes its label.
  db.exec("insert into " + table("AcMast__Old") + " values ('b')");
  Held again(db, tenant.schema, 1s);
  for (const auto& t : tables) EXPECT_EQ(again.holds(t), t.name == "AcMast__Item") << t.name;
}

// A table found unchanged and then replaced before the swap, even by a copy
// with the same rows and the same label, is no longer the table checked.
TEST_F(UploadTest, AKeptTableReplacedBeforeTheSwapFailsTheAttempt) {
  snapshot.add("T__Kept", {"V"}, {{std::string("same")}});
  snapshot.add("T__Sent", {"V"}, {{std::string("old")}});
  run();
  Snapshot next;
  next.add("T__Kept", {"V"}, {{std::string("same")}});
  next.add("T__Sent", {"V"}, {{std::string("new")}});

  Held held(db, tenant.schema, 1s);
  auto other = testing::tenant_connection(tenant);
  Options options = recorder.options();
  // Runs at the "copied T__Sent" checkpoint. In one transaction it replaces T__Kept with a copy
  // that has the same rows and the same label, after Held has checked it and before the swap.
  options.checkpoint = [&](const std::string& at) {
    if (at != "copied T__Sent") return;
    const std::string label =
        other.exec("select obj_description($1::regclass, 'pg_class')", {table("T__Kept")})
            .text(0, 0);
    other.exec_script("begin;create table " + table("T__Copy") + " as select * from " +
                      table("T__Kept") + ";drop table " + table("T__Kept") + ";alter table " +
                      table("T__Copy") + " rename to \"T__Kept\";comment on table " +
                      table("T__Kept") + " is " + pg::quote_literal(label) + ";commit");
  };
  Uploader second(db);
  // With &held given and no finish callback, the attempt throws TablesChanged and leaves T__Sent
  // with its old row.
  EXPECT_THROW(upload(next.get(), db, tenant.schema, second.info, &held, {}, options),
               TablesChanged);
  EXPECT_EQ(fetch(db, "select * from " + table("T__Sent")),
            (std::vector<std::vector<Cell>>{{"old"}}));
  EXPECT_TRUE(side_tables(db, tenant.schema).empty());
}

TEST_F(UploadTest, AnOlderRunSwappingLastLeavesTheLaterRunsUpload) {
  auto other = testing::tenant_connection(tenant);
  // Members are built in declaration order, so older's marker row gets the smaller id.
  Uploader older(db), later(other);
  Snapshot newer;
  snapshot.add("T__Data", {"V"}, {{std::string("older read")}});
  newer.add("T__Data", {"V"}, {{std::string("later read")}});

  Recorder later_log;
  later(newer, tenant.schema, later_log.options());
  // The older run swaps last; it finds the later run's done row, drops its own tables and still
  // ends done.
  older(snapshot, tenant.schema, recorder.options());

  EXPECT_EQ(fetch(db, "select * from " + table("T__Data")),
            (std::vector<std::vector<Cell>>{{"later read"}}));
  EXPECT_EQ(recorder.lines.back(), "  the upload of a later run (row " +
                                       std::to_string(later.info.id) +
                                       ") is already in place; this run's tables were dropped");
  EXPECT_EQ(fetch(db, "select status from sync_marker order by id"),
            (std::vector<std::vector<Cell>>{{"done"}, {"done"}}));
  EXPECT_EQ(fetch(db, "select max(id) from sync_marker where status = 'done'"),
            (std::vector<std::vector<Cell>>{{std::to_string(later.info.id)}}));
  EXPECT_TRUE(side_tables(db, tenant.schema).empty());
}

// A session that keeps reading a raw table: the swap gives up after its
// tries with the busy error, and nothing of the run is left behind.
TEST_F(UploadFaultTest, TablesKeptBusyEndTheSwapAfterItsTries) {
  snapshot.add("T__Data", {"V"}, {{std::string("new")}});
  db.exec("create table " + table("T__Data") + " (\"V\" text)");
  db.exec("insert into " + table("T__Data") + " values ('old')");
  auto reader = testing::admin(tenant.database);
  // The open transaction keeps its lock on T__Data, so every swap try runs into its 20 ms lock
  // timeout.
  reader.exec("begin");
  reader.exec("select count(*) from " + table("T__Data"));

  auto options = recorder.options();
  options.lock_timeout = 20ms;
  options.swap_tries = 3;
  options.swap_pause = 100ms;
  Uploader run(db);
  try {
    run(snapshot, tenant.schema, options);
    ADD_FAILURE() << "the swap went through";
  } catch (const TablesBusy& e) {
    EXPECT_STREQ(e.what(), "the tenant's tables were kept busy by other sessions");
  }
  reader.exec("rollback");

  EXPECT_THAT(recorder.lines,
              ::testing::IsSupersetOf(
                  {"  the tenant's tables are in use by other sessions - trying again 2/3",
                   "  the tenant's tables are in use by other sessions - trying again 3/3"}));
  // Three tries give two pauses. The second falls between 200 and 300 ms, about double the first
  // (100 to 150 ms).
  ASSERT_EQ(recorder.pauses.size(), 2u);
  EXPECT_GE(recorder.pauses[0], 100ms);
  EXPECT_LE(recorder.pauses[0], 150ms);
  EXPECT_GE(recorder.pauses[1], 200ms);
  EXPECT_LE(recorder.pauses[1], 300ms);
  EXPECT_EQ(fetch(db, "select * from " + table("T__Data")),
            (std::vector<std::vector<Cell>>{{"old"}}));
  // The upload threw before its finish callback, so the marker row is still "running".
  EXPECT_EQ(fetch(db, "select status from sync_marker"),
            (std::vector<std::vector<Cell>>{{"running"}}));
  EXPECT_TRUE(side_tables(db, tenant.schema).empty());
}

// Side tables left by runs that will never swap them in go; those of a run
// still uploading stay, whatever its host is called (cloned PCs share names).
TEST_F(UploadTest, DeadRunsSideTablesAreDroppedAndLiveOnesKept) {
  marker::ensure(db);
  struct Case {
    std::string status, host, age;
    // Whether another session holds this run's advisory lock, as a running run's session does.
    bool live;  // its session holds the run's lock
    bool dropped;
  };
  // Seven cases, five of them dropped: ended or dead runs, and a run still locked but older than
  // 46 minutes. Whether a side table is kept depends on the lock, not on the host name.
  const std::vector<Case> cases = {
      {"running", "pc-b", "1 minute", true, false},      // another PC's run, still going
      {"running", "pc-b", "1 minute", false, true},      // another PC's run that died
      {"failed", "pc-b", "1 minute", false, true},       // ended
      {"done", "pc-b", "1 minute", false, true},         // ended
      {"running", "pc-b", "46 minutes", true, true},     // hung past the abandoned-run limit
      {"running", "uploader", "1 minute", true, false},  // a PC of the same name, still going
      {"running", "uploader", "1 minute", false, true},  // this PC's own earlier run
  };
  auto live_runs = testing::tenant_connection(tenant);
  std::vector<std::string> kept;
  for (const auto& c : cases) {
    const auto id = db.exec(
                          "insert into sync_marker (status, host, started_at) values "
                          "($1, $2, now() - $3::interval) returning id",
                          {c.status, c.host, c.age})
                        .text(0, 0);
    const std::string side = "qf_side_" + id + "_1_1";
    db.exec("create table " + table(side) + " (\"V\" text)");
    if (c.live)
      live_runs.exec(
          "select pg_advisory_lock(hashtext('quillfeed run ' || $1), ($2::bigint % "
          "2147483647)::int)",
          {tenant.schema, id});
    if (!c.dropped) kept.push_back(side);
  }
  snapshot.add("T__Data", {"V"}, {{std::string("new")}});
  run();
  // The five cases marked dropped give the first line's count.
  EXPECT_EQ(recorder.lines.front(), "  dropped 5 side table(s) left by earlier runs");
  EXPECT_EQ(side_tables(db, tenant.schema), kept);
}

}  // namespace
}  // namespace quillfeed::upload
