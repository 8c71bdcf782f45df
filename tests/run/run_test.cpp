// Whole `agent` processes against the test server: the run cycle's outcomes,
// its marker rows, run-log lines and queued reports.
#include "run/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "expected_values.h"
#include "run/marker.h"
#include "run/upload.h"
#include "run_fixture.h"
#include "snapshot/reader.h"

namespace quillfeed::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets its own agent machine folder, a fresh tenant, and a temporary folder for the
// company files it builds.
class Run : public ::testing::Test {
 protected:
  AgentMachine machine;
  Tenant tenant = provision_tenant();
  TempDir folders;

  std::filesystem::path company(const std::string& years = "25-26", int rows = 400) {
    // Only the year files: year_files deletes AcMast.mdb and STMast.mdb after generating the
    // sample.
    return year_files(folders / "company", years, rows);
  }
};

TEST_F(Run, SyncOfACompanyFolderEndsDoneWithEveryTableAndValue) {
  auto folder =
      sample_company(folders / "company", {"--years", "21-26", "--rows", "1500", "--no-expected"});
  machine.configure(tenant, folder.string());
  auto r = machine.sync();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  auto tables = snapshot_tables(folder);
  // The total over every snapshot table is what the marker row's rows column must hold.
  std::int64_t total = 0;
  for (const auto& t : tables) total += t.second;
  auto rows = marker_rows(tenant);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "done");
  EXPECT_EQ(rows[0].tables, std::to_string(tables.size()));
  EXPECT_EQ(rows[0].rows, std::to_string(total));
  EXPECT_EQ(rows[0].agent_version, "0.2.0");
  EXPECT_EQ(rows[0].host, platform::host_name());

  // data_to is the newest invoice date over every year's invoice table.
  auto db = admin();
  // ISO date text sorts in date order, so a string max finds the newest date; the empty start
  // loses to any value found.
  std::string newest;
  for (const auto& [name, count] : tables) {
    if (!std::regex_match(name, std::regex("STTran\\d\\d__SIHdr"))) continue;
    auto m = db.exec("select max(\"SIDate\") from " + pg::quote_ident(tenant.schema) + "." +
                     pg::quote_ident(name));
    newest = std::max(newest, m.text(0, 0));
  }
  EXPECT_THAT(newest, StartsWith("2026-"));
  // The invoice column holds a timestamp, while data_to is a date, so only its first ten
  // characters are compared.
  EXPECT_EQ(rows[0].data_to, newest.substr(0, 10));

  auto snapshot = snapshot::build_sqlite(folder, {});
  for (const auto& [name, count] : tables)
    EXPECT_EQ(server_rows(tenant, name), snapshot_rows(snapshot.db(), name)) << name;

  auto text = machine.log_text();
  EXPECT_THAT(text, HasSubstr("\r\n[")) << "lines end with CR LF";
  auto log = messages_of(text);
  EXPECT_THAT(log, Contains("=== Quillfeed agent 0.2.0 - " + tenant.name + " ==="));
  EXPECT_THAT(log, Contains("reading " + folder.string() + " ..."));
  EXPECT_THAT(log, Contains("uploading to " + tenant.schema + " ..."));
  // The final line sums up the run with the same table count, row total and data date as the
  // marker row.
  EXPECT_THAT(log.back(),
              ::testing::MatchesRegex("=== DONE in [0-9]+s - " + std::to_string(tables.size()) +
                                      " tables, " + std::to_string(total) + " rows, data to " +
                                      newest.substr(0, 10) + " ==="));
  EXPECT_EQ(count_of(log, "  reported "), 0) << "no queue, nothing handed over";
  EXPECT_FALSE(std::filesystem::exists(machine.pending()));
}

// Folders holding the forms Access writes that a reader must take apart
// (pages a table freed, columns added after rows, compressed text with runs
// of two-byte characters, dates before 1899, Jet 3 rows across 256-byte
// jumps, Windows-1252 names, Jet 3 money formats), synced through the
// parser: every raw table holds exactly the expected values, row for row.
TEST_F(Run, SyncOfAFolderInEveryAccessFormUploadsTheExpectedValues) {
  // The machine and tenant are shared by both formats, so marker rows accumulate and rows.back()
  // is this format's run.
  for (const char* format : {"jet4", "jet3"}) {
    SCOPED_TRACE(format);
    auto folder = folders / format;
    sample_company(folder,
                   {"--years", "24-25", "--rows", "3000", "--format", format, "--access-forms"});
    machine.configure(tenant, folder.string());
    auto r = machine.sync();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto rows = marker_rows(tenant);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().status, "done");

    std::size_t checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() != ".mdb") continue;
      std::string stem = snapshot::normalise_stem(entry.path().stem().string());
      auto db = admin();
      for (const auto& [table, want] : read_expected(entry.path().string() + ".expected.jsonl")) {
        std::string name = stem + "__" + table;
        auto present = db.exec(
            "select 1 from information_schema.tables where table_schema = $1 "
            "and table_name = $2",
            {tenant.schema, name});
        // The expected files list tables that may not be uploaded, so only tables present on the
        // server are compared.
        if (present.rows() == 0) continue;  // not a table the snapshot takes
        std::vector<std::string> expected;
        for (const auto& row : want.rows) {
          std::string text;
          for (std::size_t c = 0; c < row.size(); ++c)
            text += (c ? "\x1f" : "") + raw_text(expected_value(row[c]));
          expected.push_back(text);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(server_rows(tenant, name, want.columns), expected) << name;
        ++checked;
      }
    }
    // The count of compared tables must equal the run's own table count, so every uploaded table
    // had expected values.
    EXPECT_EQ(std::to_string(checked), rows.back().tables);
  }
}

TEST_F(Run, SecondSyncWhileOneRunsIsSkippedAndRecorded) {
  auto folder = company();
  machine.configure(tenant, folder.string());
  // Holding the advisory lock at the first table's "copied" point parks the first run mid-upload
  // while it still holds the agent's run lock.
  RunHold block(tenant, "copied " + snapshot_tables(folder).front().first);
  machine.env.insert(block.env());
  auto first = std::async(std::launch::async, [&] { return machine.sync(); });
  // Waits until the first run is actually blocked on the server, so the second sync cannot start
  // before it.
  block.wait_for_held_run();

  auto second = machine.sync();
  // Exit code 3 marks a skipped run; the skipped run never reads the folder.
  EXPECT_EQ(second.exit_code, 3) << second.out << second.err;
  auto said = messages_of(second.out);
  EXPECT_THAT(said, Contains("another sync is already running - skipping this run"));
  EXPECT_THAT(said, Contains("  if this repeats, the earlier run is stuck: end agent.exe in Task "
                             "Manager, or restart the PC"));
  EXPECT_EQ(count_of(said, "reading "), 0);

  block.release();
  auto done = first.get();
  EXPECT_EQ(done.exit_code, 0) << done.out << done.err;
  auto rows = marker_rows(tenant);
  ASSERT_EQ(rows.size(), 2u);
  // Rows come back ordered by id, and the running run opened its row before the skipped one was
  // written.
  EXPECT_EQ(rows[0].status, "done");  // the running run's row, started first
  EXPECT_EQ(rows[1].status, "skipped");
  EXPECT_EQ(rows[1].host, platform::host_name());
  EXPECT_EQ(rows[1].error, "another sync still held the lock; the previous run is probably frozen");
  EXPECT_FALSE(std::filesystem::exists(machine.pending()));
}

// No configure was run, so config.json does not exist.
TEST_F(Run, MissingConfigurationFailsAndQueuesOneReport) {
  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 1);
  auto log = messages_of(machine.log_text());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_THAT(log[0], StartsWith("cannot read the settings: "));
  EXPECT_THAT(log[0], HasSubstr(machine.config_path().string()));
  auto queue = nlohmann::json::parse(read_file(machine.pending()));
  ASSERT_EQ(queue.size(), 1u);
  // "cannot read the settings: " is 26 characters, so the queued message carries the same reason
  // after its own prefix.
  EXPECT_EQ(queue[0]["message"], "config unreadable: " + log[0].substr(26));
}

TEST_F(Run, UnreachableDatabaseIsQueuedAndHandedOverOnceByTheNextRun) {
  auto folder = company();
  TenantOptions options;
  options.ref = CLOSED_REF;
  Tenant closed = provision_tenant(options);
  // The wrong password keeps the database unreachable for this first sync.
  machine.configure(closed, folder.string(), "a wrong password");
  auto failed = machine.sync();
  EXPECT_EQ(failed.exit_code, 1);
  auto log = messages_of(machine.log_text());
  EXPECT_EQ(count_of(log, "  connect attempt "), 4);
  EXPECT_THAT(log.back(), StartsWith("=== FAILED: cannot reach the database: "));
  auto queue = nlohmann::json::parse(read_file(machine.pending()));
  ASSERT_EQ(queue.size(), 1u);
  std::string message = queue[0]["message"];
  std::string when = queue[0]["when"];
  EXPECT_THAT(message, StartsWith("could not reach the database: "));
  // The time of the failure is kept as ISO 8601 with an offset and optional microseconds, so it
  // can be written later as started_at.
  EXPECT_TRUE(std::regex_match(
      when, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d)")))
      << when;
  // No connection was made, so the table was never created and marker_rows finds none.
  EXPECT_TRUE(marker_rows(closed).empty());

  machine.configure(closed, folder.string());
  ASSERT_EQ(machine.sync().exit_code, 0);
  // Two good syncs: the queue must be handed over by the first and not again by the second.
  ASSERT_EQ(machine.sync().exit_code, 0);
  auto rows = marker_rows(closed);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "failed");
  // The late report's row comes first by id: it is written ahead of the run's own row.
  EXPECT_EQ(rows[0].error,
            "reported late (the agent could not reach the database at the time): " + message);
  EXPECT_EQ(rows[0].started_at, rows[0].finished_at);
  // The two texts may show different offsets, so the instants are compared on the server instead
  // of the strings.
  auto same = admin().exec("select $1::timestamptz = $2::timestamptz", {rows[0].started_at, when});
  EXPECT_EQ(same.text(0, 0), "t") << rows[0].started_at << " vs " << when;
  EXPECT_EQ(rows[1].status, "done");
  EXPECT_EQ(rows[2].status, "done");
  EXPECT_FALSE(std::filesystem::exists(machine.pending()));
  EXPECT_EQ(count_of(messages_of(machine.log_text()),
                     "  reported 1 earlier failure(s) that could not be sent at the time"),
            1);
}

TEST_F(Run, ConnectionKilledDuringTheFirstUploadIsRetriedOnANewConnection) {
  auto folder = company();
  machine.configure(tenant, folder.string());
  RunHold block(tenant, "copied " + snapshot_tables(folder).front().first);
  machine.env.insert(block.env());
  auto run = std::async(std::launch::async, [&] { return machine.sync(); });
  int pid = block.wait_for_held_run();
  // Killing the held session drops the upload's connection; releasing the lock then lets the run
  // carry on and see the failure.
  admin().exec("select pg_terminate_backend($1)", {std::to_string(pid)});
  block.release();

  auto r = run.get();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  auto rows = marker_rows(tenant);
  // The second attempt leaves a single marker row, closed as done.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "done");
  auto log = messages_of(machine.log_text());
  EXPECT_EQ(count_of(log, "attempt 1/2 failed: "), 1);
  EXPECT_EQ(count_of(log, "  reconnecting for one more attempt ..."), 1);
  EXPECT_EQ(count_of(log, "reading "), 2);
  EXPECT_EQ(count_of(log, "uploading to "), 2);
  EXPECT_EQ(count_of(log, "=== DONE in "), 1);
}

TEST_F(Run, MissingFolderFailsBothAttempts) {
  // The backslash is part of the folder name; the error text shows it doubled.
  const std::string folder = (folders / "no such\\folder").string();
  machine.configure(tenant, folder);
  auto r = machine.sync();
  EXPECT_EQ(r.exit_code, 1);
  // Doubles each backslash, so "no such\folder" becomes "no such\\folder" as in the agent's
  // message.
  std::string doubled = std::regex_replace(folder, std::regex(R"(\\)"), R"(\\)");
  const std::string error = "SoftTrade folder not found: '" + doubled + "'";
  auto rows = marker_rows(tenant);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].error, error);
  auto log = messages_of(machine.log_text());
  EXPECT_THAT(log, Contains("attempt 1/2 failed: " + error));
  EXPECT_THAT(log, Contains("attempt 2/2 failed: " + error));
  EXPECT_THAT(log.back(), ::testing::MatchesRegex("=== FAILED after [0-9]+s: .* ==="));
  EXPECT_THAT(log.back(), ::testing::EndsWith(": " + error + " ==="));
  // The database was reachable, so the failure is in the marker row and nothing is queued.
  EXPECT_FALSE(std::filesystem::exists(machine.pending()));
}

TEST_F(Run, HangingRunIsEndedByTheWatchdogAndClosedByALaterRun) {
  auto folder = company();
  machine.configure(tenant, folder.string());
  {
    RunHold block(tenant, "copied " + snapshot_tables(folder).front().first);
    machine.env.insert(block.env());
    // A short watchdog ends the held run; the RunHold lock is released when the block's scope
    // ends.
    machine.env["QUILLFEED_TEST_WATCHDOG_SECONDS"] = "4";
    auto r = machine.sync();
    // Exit code 2 marks a run ended by the watchdog, which leaves its marker row 'running'.
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  }
  auto rows = marker_rows(tenant);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "running");
  auto log = messages_of(machine.log_text());
  EXPECT_EQ(log.back(),
            "=== WATCHDOG: no result after 1 minute(s) - killing this run so it cannot block the "
            "next one ===");

  machine.env.erase("QUILLFEED_TEST_WATCHDOG_SECONDS");
  machine.env.erase("QUILLFEED_TEST_HOLD_AT");
  // A zero limit lets the next run close the left-over 'running' row at once, however young it is.
  machine.env["QUILLFEED_TEST_ABANDONED_MINUTES"] = "0";
  auto next = machine.sync();
  EXPECT_EQ(next.exit_code, 0) << next.out << next.err;
  rows = marker_rows(tenant);
  // Three rows: the closed run, the watchdog failure handed over from the queue, and the new done
  // run.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].status, "failed");
  EXPECT_EQ(rows[0].error,
            "abandoned: no result recorded, and a later run has started (the previous sync most "
            "likely froze mid-upload)");
  EXPECT_EQ(rows[1].status, "failed");
  EXPECT_EQ(rows[1].error,
            "reported late (the agent could not reach the database at the time): watchdog killed "
            "a run that produced no result after 1 minute(s) (most likely the network died "
            "mid-upload)");
  EXPECT_EQ(rows[2].status, "done");
  auto said = messages_of(next.out);
  EXPECT_THAT(said, Contains("  closed 1 earlier run(s) that never finished"));
}

TEST_F(Run, ConfigureWritesNothingForABadKeyOrTime) {
  auto key = synckey::encode(tenant.slug, tenant.name, tenant.role, tenant.password, tenant.ref,
                             tenant.host);
  struct Case {
    std::string key, times, message;
  };
  // The three cases are a key with a broken checksum, a time past 23:59, and an hour without its
  // leading zero.
  const Case cases[] = {
      {key + "x", "07:30", "checksum does not match -- the key looks mistyped"},
      {key, "07:30,24:00", "'24:00' is not a 24-hour HH:MM time"},
      {key, "7:30", "'7:30' is not a 24-hour HH:MM time"},
  };
  for (const auto& c : cases) {
    auto r = machine.agent({"configure", "--key", c.key, "--folder", "/x", "--times", c.times,
                            "--config", machine.config_path().string()});
    EXPECT_EQ(r.exit_code, 1) << c.times;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    // A rejected configure leaves no config.json behind.
    EXPECT_FALSE(std::filesystem::exists(machine.config_path()));
  }
  // 00:00 and 23:59 are the edges of the accepted range.
  auto r = machine.agent({"configure", "--key", key, "--folder", "/x", "--times", "00:00,23:59",
                          "--config", machine.config_path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, machine.config_path().string() + "\n");
  auto doc = nlohmann::json::parse(read_file(machine.config_path()));
  EXPECT_EQ(doc["times"], nlohmann::json::parse(R"(["00:00", "23:59"])"));
}

TEST_F(Run, StatusAndTestReadWithoutWriting) {
  auto folder = company();
  machine.configure(tenant, folder.string());
  // Status on a tenant with no marker table reports that no sync has run and still exits 0.
  auto none = machine.agent({"status"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_THAT(messages_of(none.out), Contains("no sync has run yet"));

  auto checked = machine.agent({"test"});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  auto said = messages_of(checked.out);
  EXPECT_THAT(said, Contains("client   : " + tenant.name + " [" + tenant.slug + "]"));
  EXPECT_THAT(said, Contains("schema   : " + tenant.schema));
  EXPECT_THAT(said, Contains("connected: " + tenant.role + "  OK"));
  EXPECT_EQ(count_of(said, "softtrade: "), 1);
  // The test command connects and reads the folder but writes no marker row.
  EXPECT_TRUE(marker_rows(tenant).empty());

  ASSERT_EQ(machine.sync().exit_code, 0);
  auto shown = machine.agent({"status"});
  said = messages_of(shown.out);
  ASSERT_EQ(said.size(), 2u) << shown.out;
  // After one sync, status shows exactly two lines: the last run's time and outcome, and its data
  // date.
  EXPECT_THAT(said[0], ::testing::MatchesRegex("last run : 20[0-9-]+ [0-9:.]+[+-][0-9:]+  DONE"));
  EXPECT_THAT(said[1], StartsWith("data to  : 2026-"));

  // Pointing the configuration at a missing folder makes test fail with one SoftTrade FAILED line.
  machine.configure(tenant, (folders / "gone").string());
  auto bad = machine.agent({"test"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(count_of(messages_of(bad.out), "SoftTrade FAILED: "), 1);
}

}  // namespace
}  // namespace quillfeed::testing
