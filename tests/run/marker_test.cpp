/*
 * Checks the sync_marker table that records each sync run, against a real tenant schema on the
 * test server. Each test gets a fresh tenant and a connection whose search path reaches that
 * tenant's schema, calls ensure to build or widen the table, and then drives start, finish, fail,
 * skipped, report_late and reconcile. It reads rows back through latest or raw SQL. The MarkerText
 * tests need no server: they only check the generated SQL names and the timestamp text form.
 */
#include "run/marker.h"

#include <gtest/gtest.h>

#include "testsupport.h"

namespace quillfeed::marker {
namespace {

using namespace std::chrono;
using testing::provision_tenant;
using testing::Tenant;

constexpr const char* HOST = "OFFICE-PC";
constexpr const char* VERSION = "0.2.0";

class MarkerTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so tenant (declared first) is provisioned before db
  // connects with it.
  MarkerTest() : tenant(provision_tenant()), db(testing::tenant_connection(tenant)) {}

  // Reads one value of the row as text, through the tenant's search path.
  std::optional<std::string> value(std::int64_t id, const std::string& expression) {
    // The expression is pasted into the SQL text, so callers can ask for computed values such as
    // "finished_at is not null", which come back as "t" or "f".
    auto r = db.exec("select " + expression + " from sync_marker where id = $1::bigint",
                     {std::to_string(id)});
    auto v = r.get(0, 0);
    // A NULL column gives nullopt, so tests can tell NULL apart from empty text.
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }

  std::string definition() {
    // Packs columns (name, type, nullability, default), constraints and indexes into one string
    // split by " | ", each part in a fixed order, so the whole table shape compares with a single
    // equality.
    return db
        .exec(
            "select string_agg(column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
            "coalesce(column_default, '-'), '; ' order by ordinal_position) "
            "|| ' | ' || (select string_agg(pg_get_constraintdef(c.oid), '; ' order by conname) "
            "from pg_constraint c where conrelid = 'sync_marker'::regclass) "
            "|| ' | ' || (select string_agg(indexdef, '; ' order by indexname) from pg_indexes "
            "where tablename = 'sync_marker' and schemaname = $1) "
            "from information_schema.columns where table_name = 'sync_marker' "
            "and table_schema = $1",
            {tenant.schema})
        .text(0, 0);
  }

  Tenant tenant;
  pg::Connection db;
};

TEST_F(MarkerTest, EnsureCreatesTheTableOnceAndKeepsItsRows) {
  ensure(db);
  const auto first = definition();
  EXPECT_EQ(first,
            "id bigint NO nextval('sync_marker_id_seq'::regclass); "
            "started_at timestamp with time zone NO now(); "
            "finished_at timestamp with time zone YES -; status text NO -; data_to date YES -; "
            "tables integer YES -; rows bigint YES -; agent_version text YES -; host text YES -; "
            "error text YES - | PRIMARY KEY (id); "
            "CHECK ((status = ANY (ARRAY['running'::text, 'done'::text, 'failed'::text, "
            "'skipped'::text]))) | "
            "CREATE INDEX sync_marker_done_idx ON " +
                tenant.schema +
                ".sync_marker USING btree (status, id DESC); "
                "CREATE UNIQUE INDEX sync_marker_pkey ON " +
                tenant.schema + ".sync_marker USING btree (id)");
  // A row is written before the second ensure, to show that ensure leaves existing rows in place.
  const auto id = start(db, VERSION, HOST);

  ensure(db);
  EXPECT_EQ(definition(), first);
  EXPECT_EQ(latest(db)->id, id);
}

TEST_F(MarkerTest, EnsureLetsAnOldThreeStatusTableTakeSkippedRows) {
  // Builds the table as it was when the check allowed only three statuses, under the same
  // constraint name that ensure replaces.
  db.exec(
      "create table sync_marker (id bigserial primary key, started_at timestamptz not null "
      "default now(), finished_at timestamptz, status text not null constraint "
      "sync_marker_status_check check (status in ('running', 'done', 'failed')), data_to date, "
      "tables integer, \"rows\" bigint, agent_version text, host text, error text)");
  const auto old = start(db, "0.1.0", HOST);
  // The old check rejects status 'skipped', so the insert fails until ensure widens the check.
  EXPECT_THROW(skipped(db, VERSION, HOST, "held"), pg::StatementError);

  ensure(db);
  const auto id = skipped(db, VERSION, HOST, "another sync still held the lock");

  const auto row = latest(db);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, id);
  EXPECT_EQ(row->status, "skipped");
  EXPECT_EQ(row->error, "another sync still held the lock");
  // A skipped row has no run time: it is closed at the moment it is opened.
  EXPECT_EQ(row->finished_at, row->started_at);
  EXPECT_EQ(value(old, "status"), "running");
}

// Another agent's session in the middle of writing its row holds the table
// against both the index build and the check's replacement: ensure must
// neither wait for it nor fail, and put the replacement off to a later call.
TEST_F(MarkerTest, EnsureDoesNotWaitForASessionThatHoldsTheTable) {
  auto other = testing::admin();
  const auto hold = [&] {
    other.exec("begin");
    other.exec("lock table " + pg::quote_ident(tenant.schema) +
               ".sync_marker in row exclusive mode");
  };
  // The first ensure creates the table with no lock held, so the later calls under the lock have
  // nothing to build.
  ensure(db);
  hold();
  // Row exclusive mode blocks the index build and the constraint swap, but the table is already
  // current, so ensure reports true both times.
  EXPECT_TRUE(ensure(db));
  EXPECT_TRUE(ensure(db));
  other.exec("rollback");

  // Puts back the three-status check so that ensure has a replacement to make while the other
  // session holds the table.
  db.exec("alter table sync_marker drop constraint sync_marker_status_check");
  db.exec(
      "alter table sync_marker add constraint sync_marker_status_check"
      " check (status in ('running', 'done', 'failed'))");
  hold();
  // False means the replacement was put off; the second call must also give up instead of waiting.
  EXPECT_FALSE(ensure(db));
  EXPECT_FALSE(ensure(db));
  EXPECT_EQ(db.exec("show lock_timeout").text(0, 0), "0") << "the short wait is ensure's own";
  // Inserting still works beside the other session's row exclusive lock, because that mode does
  // not conflict with itself.
  start(db, VERSION, HOST);
  other.exec("rollback");

  // With the lock gone, ensure finishes the replacement, which the skipped insert below needs.
  EXPECT_TRUE(ensure(db));
  const auto id = skipped(db, VERSION, HOST, "held");
  EXPECT_EQ(latest(db)->id, id);
}

TEST_F(MarkerTest, ReconcileClosesOnlyThisHostsRowsOlderThanTheLimit) {
  ensure(db);
  struct Case {
    std::string host;
    int age_minutes;
    std::optional<std::string> error;
    bool closed;
  };
  // The age cases bracket the default limit: 46 minutes is closed and 44 is not, so the limit lies
  // between them. A row that already has an error keeps it as a prefix, and other hosts' rows are
  // never touched, whatever their age.
  const std::vector<Case> cases = {
      {HOST, 46, std::nullopt, true},        {HOST, 44, std::nullopt, false}, {HOST, 90, "x", true},
      {"OTHER-PC", 46, std::nullopt, false}, {"OTHER-PC", 5000, "y", false},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    const auto id = start(db, VERSION, c.host);
    db.exec(
        "update sync_marker set started_at = now() - ($2::text || ' minutes')::interval, "
        "error = $3 where id = $1::bigint",
        {std::to_string(id), std::to_string(c.age_minutes), c.error});
    ids.push_back(id);
  }

  // Two of this host's rows are old enough: the 46-minute one and the 90-minute one.
  EXPECT_EQ(reconcile(db, HOST), 2);

  const std::string abandoned =
      "abandoned: no result recorded, and a later run has started (the previous sync most "
      "likely froze mid-upload)";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    EXPECT_EQ(value(ids[i], "status"), c.closed ? "failed" : "running");
    EXPECT_EQ(value(ids[i], "finished_at is not null"), c.closed ? "t" : "f");
    // The abandoned note is appended to the existing text, so the 90-minute row ends as "x"
    // followed by the note.
    EXPECT_EQ(value(ids[i], "error"), c.closed ? c.error.value_or("") + abandoned : c.error);
  }
  // The closed rows are now 'failed', so a repeat closes nothing.
  EXPECT_EQ(reconcile(db, HOST), 0);
  // A 43-minute limit reaches the 44-minute row left running, so exactly one more is closed.
  EXPECT_EQ(reconcile(db, HOST, 43), 1);
}

TEST_F(MarkerTest, FailAndSkippedCutTheirTextToTwoThousandCharacters) {
  ensure(db);
  std::string long_text;
  // Each "é" takes two bytes in UTF-8, so 3000 of them are 6000 bytes, and a cut to 2000
  // characters is the first 4000 bytes.
  for (int i = 0; i < 3000; ++i) long_text += "é";
  const auto id = start(db, VERSION, HOST);
  fail(db, id, long_text);
  EXPECT_EQ(value(id, "status"), "failed");
  EXPECT_EQ(value(id, "error"), long_text.substr(0, 4000));
  EXPECT_EQ(value(id, "finished_at >= started_at"), "t");

  // With one-byte characters, 2500 are cut to exactly 2000.
  const auto skip = skipped(db, VERSION, HOST, std::string(2500, 'r'));
  EXPECT_EQ(value(skip, "error"), std::string(2000, 'r'));
}

TEST_F(MarkerTest, ReportLateKeepsTheFailureTimeAndItsOffset) {
  ensure(db);
  const std::string prefix = "reported late (the agent could not reach the database at the time): ";
  ASSERT_EQ(prefix.size(), 68u);
  const std::string message(1500, 'm');
  // 12:00:03.123456 at +02:00 is 10:00:03.123456 UTC, the instant checked below.
  report_late(db, VERSION, HOST, "2026-08-27T12:00:03.123456+02:00", message);

  // latest reads started_at in the session's time zone, so Kolkata's +05:30 turns the stored
  // instant into 15:30:03.123456.
  db.exec("set time zone 'Asia/Kolkata'");
  const auto row = latest(db);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_EQ(row->error, prefix + message);
  EXPECT_EQ(row->agent_version, VERSION);
  EXPECT_EQ(row->host, HOST);
  EXPECT_EQ(row->started_at.text(), "2026-08-27 15:30:03.123456+05:30");
  EXPECT_EQ(row->started_at.offset, minutes{330});
  EXPECT_EQ(row->started_at.instant, sys_days{2026y / August / 27} + 10h + 3s + 123456us);
  EXPECT_EQ(row->finished_at, row->started_at);

  // The 68-character prefix counts toward the 2000-character limit: 2000 - 68 leaves 1932 of the
  // 2000 'n's.
  report_late(db, VERSION, HOST, "2026-01-02T03:04:05-03:30", std::string(2000, 'n'));
  // St_Johns is at -03:30 in January, so the text comes back with the same clock time and offset
  // that were given.
  db.exec("set time zone 'America/St_Johns'");
  const auto second = latest(db);
  EXPECT_EQ(second->error, prefix + std::string(1932, 'n'));
  EXPECT_EQ(second->started_at.text(), "2026-01-02 03:04:05-03:30");
}

TEST_F(MarkerTest, LatestReadsTheNewestRow) {
  ensure(db);
  auto admin = testing::admin();
  // An empty table gives no row, whether read through the search path or with the schema named.
  EXPECT_FALSE(latest(db));
  EXPECT_FALSE(latest(admin, tenant.schema));

  const auto done = start(db, VERSION, HOST);
  finish(db, done, "2026-03-04", 24, 1234567);
  // Each check runs twice: through the tenant's search path, and from the admin connection with
  // the schema given explicitly.
  for (auto* conn : {&db, &admin}) {
    const auto schema = conn == &admin ? std::optional(tenant.schema) : std::nullopt;
    const auto good = latest(*conn, schema);
    ASSERT_TRUE(good);
    EXPECT_EQ(good->id, done);
    EXPECT_EQ(good->status, "done");
    EXPECT_EQ(good->data_to, 2026y / March / 4);
    EXPECT_EQ(good->tables, 24);
    EXPECT_EQ(good->rows, 1234567);
    EXPECT_EQ(good->agent_version, VERSION);
    EXPECT_EQ(good->host, HOST);
    EXPECT_FALSE(good->error);
    ASSERT_TRUE(good->finished_at);
    EXPECT_GE(good->finished_at->instant, good->started_at.instant);
  }

  const auto failed = start(db, VERSION, HOST);
  fail(db, failed, "boom");
  for (auto* conn : {&db, &admin}) {
    const auto schema = conn == &admin ? std::optional(tenant.schema) : std::nullopt;
    const auto newest = latest(*conn, schema);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->id, failed);
    EXPECT_EQ(newest->status, "failed");
    EXPECT_EQ(newest->error, "boom");
    // A failed row never got a data date.
    EXPECT_FALSE(newest->data_to);
  }
}

TEST_F(MarkerTest, FailLeavesAFinishedRowAsItIs) {
  ensure(db);
  const auto id = start(db, VERSION, HOST);
  finish(db, id, "2026-03-04", 3, 30);
  // Fail only acts on an unfinished row, so a finished row keeps status 'done' and no error.
  fail(db, id, "the reply to the commit was lost");
  const auto row = latest(db);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "done");
  EXPECT_FALSE(row->error);
}

TEST_F(MarkerTest, FinishWithoutADateLeavesItEmpty) {
  ensure(db);
  const auto id = start(db, VERSION, HOST);
  // An absent date and an empty one both store NULL; calling finish again on the same row is
  // accepted.
  for (const auto& date : {std::optional<std::string>(), std::optional<std::string>("")}) {
    finish(db, id, date, 0, 0);
    const auto row = latest(db);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, id);
    EXPECT_FALSE(row->data_to);
    EXPECT_EQ(row->rows, 0);
  }
}

TEST(MarkerText, TableNamesQuoteTheSchema) {
  EXPECT_EQ(table(), "sync_marker");
  // A schema is double-quoted, and a quote inside it is doubled, as "we""ird" shows.
  EXPECT_EQ(table("raw_acme"), "\"raw_acme\".sync_marker");
  EXPECT_EQ(table("we\"ird"), "\"we\"\"ird\".sync_marker");
  EXPECT_EQ(select_list(),
            "\"id\", \"started_at\", \"finished_at\", \"status\", \"data_to\", \"tables\", "
            "\"rows\", \"agent_version\", \"host\", \"error\"");
}

TEST(MarkerText, TimestampTextMatchesTheDeliveredForm) {
  // An instant at 14:03:07 with a zero offset prints as +00:00, with no fraction when the
  // microseconds are zero.
  Timestamp t{sys_days{2026y / March / 5} + 14h + 3min + 7s, 0s};
  EXPECT_EQ(t.text(), "2026-03-05 14:03:07+00:00");
  t.instant += 123456us;
  // The text shows the local clock time at the offset: 14:03:07.123456 minus 5:45 is
  // 08:18:07.123456.
  t.offset = -(5h + 45min);
  EXPECT_EQ(t.text(), "2026-03-05 08:18:07.123456-05:45");
}

}  // namespace
}  // namespace quillfeed::marker
