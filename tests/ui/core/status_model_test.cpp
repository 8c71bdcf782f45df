// The status window's model with no toolkit: the header judged from fetched
// rows on the server's clock, and the model's events against stand-in
// sources (a configuration, a fetch, a sync, the scheduler).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tenant/config.h"
#include "ui/core/status.h"

namespace quillfeed::status {
namespace {

using namespace std::chrono;
using Times = std::vector<std::string>;

const Times DEFAULT = {"12:00", "15:00", "18:00"};
// The server's clock; this PC's clock plays no part in any age below.
const Instant SERVER_NOW = sys_days{2020y / January / 10} + 14h;

// Starts the row started_ago before SERVER_NOW. A took of nullopt leaves finished_at unset, as for
// a running row. Started 62 minutes ago and taking 2, a row finished 60 minutes ago, which the
// detail reports. rows and data_to feed "1,234 rows up to 2020-01-09".
marker::Row row(std::string status, minutes started_ago, std::optional<minutes> took = minutes(2),
                std::optional<std::string> error = std::nullopt) {
  marker::Row r;
  r.status = std::move(status);
  r.started_at.instant = SERVER_NOW - started_ago;
  if (took) r.finished_at = marker::Timestamp{r.started_at.instant + *took, seconds(0)};
  r.rows = 1234;
  r.data_to = year_month_day{2020y / January / 9};
  r.error = std::move(error);
  return r;
}

// Ages count from finished_at. Skipped rows are passed over, so the next row decides. 28h2m
// started with 2m taken is 28 hours, which makes it late. The error text of a done row chooses
// among tables, rows or both left out. A run past the abandoned limit is stalled, but a failure
// before it keeps the light and headline red.
TEST(Judge, NewestFinishedRunDecidesOnTheServersClock) {
  const struct {
    const char* name;
    std::vector<marker::Row> rows;
    Header header;
  } cases[] = {
      {"no rows", {}, {theme::RED, "No sync has run yet", ""}},
      {"done an hour ago",
       {row("done", minutes(62))},
       {theme::GREEN, "Working normally",
        "Last sync 60 minutes ago  -  1,234 rows up to 2020-01-09"}},
      {"skipped rows neither decide nor speak",
       {row("skipped", minutes(1), minutes(0), "another run holds the lock"),
        row("skipped", minutes(30), minutes(0), "another run holds the lock"),
        row("done", minutes(62))},
       {theme::GREEN, "Working normally",
        "Last sync 60 minutes ago  -  1,234 rows up to 2020-01-09"}},
      {"skipped after a failure: the failure decides",
       {row("skipped", minutes(1), minutes(0), "another run holds the lock"),
        row("failed", minutes(62), minutes(2), "could not connect")},
       {theme::RED, "Last sync failed", "Last sync failed: could not connect"}},
      {"only skipped rows",
       {row("skipped", minutes(1), minutes(0), "another run holds the lock")},
       {theme::RED, "No sync has run yet", ""}},
      {"done 28 hours ago is late",
       {row("done", hours(28) + minutes(2))},
       {theme::AMBER, "Running late", "Last sync 28 hours ago  -  1,234 rows up to 2020-01-09"}},
      {"done with tables left out",
       {row("done", minutes(12), minutes(2), "not read: STTran25__SIHdr")},
       {theme::AMBER, "Last sync left tables out",
        "Last sync 10 minutes ago, but not read: STTran25__SIHdr"}},
      {"done with rows left out of a damaged table",
       {row("done", minutes(12), minutes(2), "damaged: STMast__Item (1 row left out)")},
       {theme::AMBER, "Last sync left rows out",
        "Last sync 10 minutes ago, but damaged: STMast__Item (1 row left out)"}},
      {"done with tables and rows left out",
       {row("done", minutes(12), minutes(2),
            "not read: STTran25__SIHdr (STTran25.mdb: x); damaged: STMast__Item (2 values left "
            "out)")},
       {theme::AMBER, "Last sync left tables and rows out",
        "Last sync 10 minutes ago, but not read: STTran25__SIHdr (STTran25.mdb: x); damaged: "
        "STMast__Item (2 values left out)"}},
      {"running for ten minutes",
       {row("running", minutes(10), std::nullopt), row("done", minutes(62))},
       {theme::GREEN, "Working normally", "Syncing now  -  started 10 minutes ago"}},
      {"running past the abandoned-run limit is stalled",
       {row("running", minutes(50), std::nullopt), row("done", minutes(62))},
       {theme::AMBER, "Last sync stalled",
        "A sync started 50 minutes ago has stopped; the next one will close it."}},
      {"stalled after a failure stays red",
       {row("running", hours(3), std::nullopt), row("failed", hours(4), minutes(2), "boom")},
       {theme::RED, "Last sync failed",
        "A sync started 3 hours ago has stopped; the next one will close it."}},
  };
  for (const auto& c : cases) {
    // History is built from rows, the server's now, and the next-run text, left empty here.
    EXPECT_EQ(judge({c.rows, SERVER_NOW, {}}, DEFAULT), c.header) << c.name;
  }
}

TEST(Judge, AbandonedLimitIsAParameter) {
  const History history{
      {row("running", minutes(10), std::nullopt), row("done", minutes(62))}, SERVER_NOW, {}};
  // The third argument is the abandoned-run limit in minutes: a 10-minute run counts as stalled at
  // 5 but is still running at 15.
  EXPECT_EQ(judge(history, DEFAULT, 5).headline, "Last sync stalled");
  EXPECT_EQ(judge(history, DEFAULT, 15).detail, "Syncing now  -  started 10 minutes ago");
}

TEST(HistoryLines, SkippedRowsAreListedAndTheNextRunLeads) {
  History history{{row("skipped", minutes(1), minutes(0), "another run holds the lock"),
                   row("done", minutes(62))},
                  SERVER_NOW,
                  "10/01/2020 15:00:00"};
  // The next run leads, then a blank line, then one line per row in the order given. Skipped rows
  // carry "?" and done rows "OK".
  const auto lines = history_lines(history);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Next scheduled run: 10/01/2020 15:00:00");
  EXPECT_EQ(lines[1], "");
  EXPECT_NE(lines[2].find("?   "), std::string::npos);
  EXPECT_NE(lines[3].find("OK  "), std::string::npos);
  EXPECT_EQ(history_lines({}), std::vector<std::string>{"No syncs recorded yet."});
}

// ---- Model ----------------------------------------------------------------------

config::Document document() {
  config::Document doc;
  doc.members = {{"slug", "acme"},
                 {"name", "Acme Ltd"},
                 {"folder", "C:\\SoftTrade\\Company"},
                 {"times", DEFAULT},
                 {"agent_path", ""}};
  doc.schema = "raw_acme";
  return doc;
}

// Counters are atomic because the model's jobs call these sources on other threads. sync blocks
// until release_sync is set, so tests can look at the model mid-sync. ui is the thread that built
// the Stand, the test thread acting as the UI thread.
struct Stand {
  std::atomic<int> fetches = 0;
  std::atomic<int> syncs = 0;
  std::promise<void> release_sync;
  // Declared after release_sync, which must already exist when this initialiser runs.
  std::shared_future<void> sync_released = release_sync.get_future().share();
  std::atomic<bool> tasks_on_ui_thread = false;
  std::thread::id ui = std::this_thread::get_id();

  StatusSources sources() {
    StatusSources s;
    s.load = [] { return document(); };
    s.agent_missing = [](const config::Document&) { return false; };
    s.fetch = [this](const config::Document&) {
      ++fetches;
      return History{{row("done", minutes(62))}, SERVER_NOW, {}};
    };
    s.sync = [this] {
      ++syncs;
      sync_released.wait();
      return 0;
    };
    s.tasks = [this] {
      if (std::this_thread::get_id() == ui) tasks_on_ui_thread = true;
      return std::vector<schedule::ListedTask>{{"Quillfeed Sync 1200", "10/01/2020 12:00:00"}};
    };
    // open_logs always throws, to show how the model turns an event's error into text.
    s.open_logs = [] { throw std::runtime_error("no file manager here"); };
    return s;
  }
};

TEST(StatusModel, FirstFetchShowsTheVerdictAndHistory) {
  Stand stand;
  StatusModel model(stand.sources());
  std::promise<std::thread::id> woken;
  std::once_flag once;
  // call_once guards set_value, since a second set_value on the promise would throw if the
  // callback ran again.
  model.on_job_finished(
      [&] { std::call_once(once, [&] { woken.set_value(std::this_thread::get_id()); }); });
  model.start();
  // Until the job's result is pumped, the view shows only the busy text.
  EXPECT_EQ(model.view().busy, "checking...");
  // The job's thread tells the face, which would post itself an event.
  auto told = woken.get_future();
  ASSERT_EQ(told.wait_for(30s), std::future_status::ready);
  EXPECT_NE(told.get(), std::this_thread::get_id());
  // pump applies the finished job on this thread and only then fills the view.
  model.pump();
  EXPECT_EQ(model.view().headline, "Working normally");
  EXPECT_EQ(model.view().light, theme::GREEN);
  EXPECT_EQ(model.view().client_line, "Acme Ltd   -   syncs at 12:00, 15:00, 18:00");
  EXPECT_EQ(model.view().history.size(), 1u);
  EXPECT_EQ(model.outcomes_shown(), 1);
}

TEST(StatusModel, WithoutSettingsNothingIsFetchedAndSyncIsOff) {
  Stand stand;
  auto sources = stand.sources();
  // Settings that cannot be loaded stop the model before any fetch, and leave sync off.
  sources.load = []() -> config::Document { throw config::NotConfigured("no config.json here"); };
  StatusModel model(sources);
  model.start();
  model.settle();
  EXPECT_EQ(model.view().headline, "Not set up yet");
  EXPECT_EQ(model.view().detail, "no config.json here");
  EXPECT_FALSE(model.view().sync_enabled);
  EXPECT_EQ(stand.fetches, 0);
  // sync_now is ignored while sync is disabled.
  model.sync_now();
  EXPECT_EQ(stand.syncs, 0);
}

TEST(StatusModel, SyncNowTwiceRunsOnceAndRefreshesAfter) {
  Stand stand;
  StatusModel model(stand.sources());
  model.start();
  model.settle();
  model.sync_now();
  // The second press comes while the first sync is blocked and must not start another.
  model.sync_now();
  EXPECT_FALSE(model.view().sync_enabled);
  EXPECT_EQ(model.view().sync_text, "Syncing...");
  stand.release_sync.set_value();
  model.settle();
  EXPECT_EQ(stand.syncs, 1);
  // One fetch at start and one refresh after the sync finished.
  EXPECT_EQ(stand.fetches, 2);
  EXPECT_TRUE(model.view().sync_enabled);
  EXPECT_EQ(model.view().sync_text, "Sync now");
}

TEST(StatusModel, ErrorsOfEventsAndJobsBecomeTexts) {
  Stand stand;
  auto sources = stand.sources();
  sources.fetch = [](const config::Document&) -> History {
    // A fetch that throws becomes the "Cannot reach the server" headline rather than escaping the
    // job.
    throw std::runtime_error("could not translate host name");
  };
  StatusModel model(sources);
  model.start();
  model.settle();
  EXPECT_EQ(model.view().headline, "Cannot reach the server");
  // The open_logs exception is caught and shown as the view's error.
  EXPECT_NO_THROW(model.open_logs());
  EXPECT_EQ(model.view().error, "no file manager here");
  model.pump();  // an outcome leaves it shown; the next press clears it
  EXPECT_EQ(model.view().error, "no file manager here");
  model.refresh();
  EXPECT_EQ(model.view().error, "");
}

TEST(StatusModel, DiagnosticsAreMadeOffTheUiThread) {
  Stand stand;
  StatusModel model(stand.sources());
  std::string clipboard;
  model.on_clipboard([&](const std::string& text) { clipboard = text; });
  model.start();
  model.settle();
  // copy_diagnostics runs the tasks source on a job thread. The clipboard gets the text once the
  // job is settled.
  model.copy_diagnostics();
  model.settle();
  EXPECT_FALSE(stand.tasks_on_ui_thread);
  EXPECT_NE(clipboard.find("tasks    : [('Quillfeed Sync 1200', '10/01/2020 12:00:00')]"),
            std::string::npos)
      << clipboard;
  EXPECT_EQ(model.view().busy, "copied - paste it to us");
}

}  // namespace
}  // namespace quillfeed::status
