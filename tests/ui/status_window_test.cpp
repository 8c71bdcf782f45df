// The status window against the test server: a tenant per test, its
// config.json in a temporary folder (QUILLFEED_CONFIG), and marker rows made
// for each case.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "run/marker.h"
#include "tenant/config.h"
#include "tenant/synckey.h"
#include "testsupport.h"
#include "ui/core/worker.h"
#include "ui/qt/status_window.h"
#include "ui/qt/theme.h"
#include "ui_support.h"

namespace quillfeed::status {
namespace {

using quillfeed::testing::TempDir;
using quillfeed::testing::Tenant;

// The times configure() saves; the client line and the diagnostics show them joined by commas.
const std::vector<std::string> TIMES = {"12:00", "15:00", "18:00"};

// getline drops each newline, so ten lines ending in a newline give ten entries, with no empty
// last one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class StatusWindowTest : public ::testing::Test {
 protected:
  // The application must exist before any widget; the window finds config.json through the
  // variable set here.
  void SetUp() override {
    quillfeed::testing::ensure_app();
    config_path = dir / "config.json";
    qputenv(config::ENV_VAR, QByteArray::fromStdString(config_path.string()));
  }
  // Unset so that no later test reads this test's folder.
  void TearDown() override { qunsetenv(config::ENV_VAR); }

  // A tenant with its configuration saved where the window looks for it.
  Tenant configure(const std::string& folder = "C:\\SoftTrade\\Company",
                   const std::string& agent_path = "") {
    // Each call provisions a new tenant on the test server. The key encoded from its credentials
    // is kept so the diagnostics test can check that none of it appears.
    Tenant t = quillfeed::testing::provision_tenant();
    key = synckey::encode(t.slug, t.name, t.role, t.password, t.ref, t.host);
    config::save(key, folder, TIMES, config_path, agent_path);
    return t;
  }

  // A connection as the tenant, with the marker table in place.
  static pg::Connection marker_table(const Tenant& t) {
    // Returned so the test can write marker rows as the tenant.
    pg::Connection conn = quillfeed::testing::tenant_connection(t);
    marker::ensure(conn);
    return conn;
  }

  std::unique_ptr<StatusWindow> open(run::Timings timings = {}) {
    auto window = std::make_unique<StatusWindow>(timings);
    window->root()->show();
    return window;
  }

  // Waits until the window has shown the outcome of `count` fetches.
  static void wait_shown(const StatusWindow& window, int count = 1) {
    // Counts shown outcomes, so a refresh that leaves the same text is still seen; on a timeout
    // the busy label is printed.
    ASSERT_TRUE(quillfeed::testing::wait_until([&] {
      return window.model().outcomes_shown() >= count;
    })) << "no fetch outcome shown; busy label: "
        << window.busy().toStdString();
  }

  TempDir dir;
  std::filesystem::path config_path;
  std::string key;
};

// With no configuration there is nothing to fetch. The detail shows the first 160 characters of
// the error, and the sync button stays off.
TEST_F(StatusWindowTest, WithoutConfigurationItSaysNotSetUpAndFetchesNothing) {
  // A long folder name makes the configuration error longer than the 160
  // characters the window shows.
  config_path = dir / std::string(150, 'q') / "config.json";
  qputenv(config::ENV_VAR, QByteArray::fromStdString(config_path.string()));
  const std::string message = "Quillfeed is not configured yet (" + config_path.string() +
                              " is missing). Run the setup wizard.";
  ASSERT_GT(message.size(), 160u);

  auto window = open();
  EXPECT_EQ(window->headline(), "Not set up yet");
  EXPECT_EQ(window->light(), theme::qcolor(theme::RED));
  EXPECT_EQ(window->detail().toStdString(), message.substr(0, 160));
  EXPECT_FALSE(window->sync_button()->enabled());
  EXPECT_EQ(window->busy(), "");
  EXPECT_FALSE(window->model().doc());

  QTest::mouseClick(window->sync_button(), Qt::LeftButton);
  // Set after the click so that a copy_diag that did copy would be seen replacing this text.
  QGuiApplication::clipboard()->setText("untouched");
  window->copy_diag();
  // Three turns of the pumps give any wrongly started job the chance to show an outcome.
  ASSERT_TRUE(quillfeed::testing::let_pumps_turn(3));
  EXPECT_EQ(window->model().outcomes_shown(), 0);
  EXPECT_FALSE(window->model().syncing());
  EXPECT_EQ(window->busy(), "");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "untouched");
  quillfeed::testing::screenshot(window->root(), "status_not_set_up");
}

// busy reads checking... until the first fetch is shown. With no runs the diagnostics still have
// ten lines, with (none) in the run fields.
TEST_F(StatusWindowTest, EmptyHistoryIsRedAndSaysSo) {
  const Tenant t = configure();
  marker_table(t);
  auto window = open();
  EXPECT_EQ(window->client_line().toStdString(), t.name + "   -   syncs at 12:00, 15:00, 18:00");
  EXPECT_EQ(window->busy(), "checking...");
  wait_shown(*window);
  EXPECT_EQ(window->busy(), "");
  EXPECT_EQ(window->headline(), "No sync has run yet");
  EXPECT_EQ(window->light(), theme::qcolor(theme::RED));
  EXPECT_EQ(window->detail(), "");  // left as the local load set it
  EXPECT_TRUE(window->history().endsWith("No syncs recorded yet.\n"))
      << window->history().toStdString();
  EXPECT_TRUE(window->sync_button()->enabled());

  const auto lines = lines_of(window->model().diagnostics());
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[7], "last run : (none) (none)");
  EXPECT_EQ(lines[8], "data to  : (none)");
  EXPECT_EQ(lines[9], "error    : (none)");
  quillfeed::testing::screenshot(window->root(), "status_empty");
}

TEST_F(StatusWindowTest, TenantWhoseFirstRunHasNotHappenedHasNoHistory) {
  // A missing table is shown as an empty history, not as an error.
  configure();  // no marker table at all yet
  auto window = open();
  wait_shown(*window);
  EXPECT_EQ(window->headline(), "No sync has run yet");
  EXPECT_TRUE(window->history().endsWith("No syncs recorded yet.\n"));
}

TEST_F(StatusWindowTest, FinishedRunShowsItsCountAndDate) {
  const Tenant t = configure();
  auto conn = marker_table(t);
  const auto id = marker::start(conn, "0.2.0", "OFFICE-PC");
  // A run finished just now, with 1,234,567 rows; the detail combines human_age with thousands.
  marker::finish(conn, id, "2026-03-04", 12, 1234567);
  auto window = open();
  wait_shown(*window);
  EXPECT_EQ(window->headline(), "Working normally");
  EXPECT_EQ(window->light(), theme::qcolor(theme::GREEN));
  EXPECT_EQ(window->detail(), "Last sync just now  -  1,234,567 rows up to 2026-03-04");
  const auto lines = lines_of(window->history().toStdString());
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  EXPECT_NE(last.find("  OK      "), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with("s   1,234,567 rows  to 2026-03-04")) << last;
  quillfeed::testing::screenshot(window->root(), "status_done_1234567");
}

// The newest run failed with an error of at least 300 characters. The detail keeps 120 of them,
// and the history keeps 110 on the indented line under FAIL. The older OK run comes next, so the
// history lists newest first.
TEST_F(StatusWindowTest, FailedNewestRunShowsItsError) {
  const Tenant t = configure();
  auto conn = marker_table(t);
  marker::finish(conn, marker::start(conn, "0.2.0", "OFFICE-PC"), "2026-03-03", 12, 10);
  std::string error = "could not reach the database: ";
  while (error.size() < 300) error += "timeout expired ";
  marker::fail(conn, marker::start(conn, "0.2.0", "OFFICE-PC"), error);

  auto window = open();
  wait_shown(*window);
  EXPECT_EQ(window->headline(), "Last sync failed");
  EXPECT_EQ(window->light(), theme::qcolor(theme::RED));
  EXPECT_EQ(window->detail().toStdString(), "Last sync failed: " + error.substr(0, 120));
  const auto lines = lines_of(window->history().toStdString());
  const auto fail_line = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("  FAIL  ") != std::string::npos;
  });
  ASSERT_NE(fail_line, lines.end()) << window->history().toStdString();
  ASSERT_NE(fail_line + 1, lines.end());
  EXPECT_EQ(*(fail_line + 1), std::string(9, ' ') + error.substr(0, 110));
  EXPECT_NE((fail_line + 2)->find("  OK  "), std::string::npos);  // the older run below it
  quillfeed::testing::screenshot(window->root(), "status_failed");
}

TEST_F(StatusWindowTest, SkippedRowHasAQuestionMarkAndADuration) {
  const Tenant t = configure();
  auto conn = marker_table(t);
  marker::skipped(conn, "0.2.0", "OFFICE-PC", "another sync still held the lock");
  auto window = open();
  wait_shown(*window);
  const auto lines = lines_of(window->history().toStdString());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("  ?         0s           0 rows  to ?"), std::string::npos)
      << lines.back();
  // A skip only met another run holding the lock: it says nothing of health.
  EXPECT_EQ(window->headline(), "No sync has run yet");
  quillfeed::testing::screenshot(window->root(), "status_skipped");
}

TEST_F(StatusWindowTest, RunUnderWayIsJudgedByTheNewestFinishedRun) {
  const Tenant t = configure();
  auto conn = marker_table(t);
  // A run that finished 59 hours ago; marker::start then adds a run under way with no finish.
  conn.exec(
      "insert into sync_marker (started_at, finished_at, status, data_to, tables, \"rows\")"
      " values (now() - interval '60 hours', now() - interval '59 hours', 'done', '2026-03-01',"
      " 12, 500)");
  marker::start(conn, "0.2.0", "OFFICE-PC");
  auto window = open();
  wait_shown(*window);
  EXPECT_EQ(window->headline(), "Not syncing");  // 59 h > 3 x 18 h
  EXPECT_EQ(window->light(), theme::qcolor(theme::RED));
  // The detail describes the run under way, while the light judges the older finished one.
  EXPECT_EQ(window->detail(), "Syncing now  -  started just now");
  const auto lines = lines_of(window->history().toStdString());
  const auto running = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("  ...   ") != std::string::npos;
  });
  ASSERT_NE(running, lines.end());
  EXPECT_TRUE(running->ends_with("  ...                    0 rows  to ?")) << *running;
  quillfeed::testing::screenshot(window->root(), "status_running");
}

TEST_F(StatusWindowTest, HistoryShowsTimesOnThisPcsClock) {
  const Tenant t = configure();
  auto conn = marker_table(t);
  // Stored in UTC: 14:03 shows as 19:33 on this PC, and the minute between start and finish shows
  // as 60s.
  conn.exec(
      "insert into sync_marker (started_at, finished_at, status, data_to, tables, \"rows\")"
      " values ('2026-03-05 14:03:07+00', '2026-03-05 14:04:07+00', 'done', '2026-03-04', 12,"
      " 500)");
  // The session delivers UTC; this PC keeps India's time, 5:30 ahead.
  qputenv("TZ", "Asia/Kolkata");
  tzset();
  auto window = open();
  wait_shown(*window);
  const auto lines = lines_of(window->history().toStdString());
  // The zone is restored before any ASSERT, so a failure does not leave it set for later tests.
  qunsetenv("TZ");
  tzset();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("05-Mar 19:33  OK       60s")) << lines.back();
}

// The configuration points the agent at a path that was never created. The warning must outlive
// the fetch, whose row still loads into the model.
TEST_F(StatusWindowTest, MovedAgentWarningStaysAfterTheHistoryArrives) {
  const auto gone = (dir / "Quillfeed" / "agent.exe").string();
  const Tenant t = configure("C:\\SoftTrade", gone);
  auto conn = marker_table(t);
  marker::finish(conn, marker::start(conn, "0.2.0", "OFFICE-PC"), "2026-03-04", 12, 99);
  auto window = open();
  const std::string warning = "The daily sync points at " + gone +
                              ", which is no longer there.\nRe-run Quillfeed Setup to fix it.";
  EXPECT_EQ(window->headline(), "Quillfeed was moved");
  EXPECT_EQ(window->detail().toStdString(), warning);
  wait_shown(*window);
  EXPECT_EQ(window->headline(), "Quillfeed was moved");
  EXPECT_EQ(window->light(), theme::qcolor(theme::RED));
  EXPECT_EQ(window->detail().toStdString(), warning);
  EXPECT_EQ(window->model().rows().size(), 1u);
  EXPECT_NE(window->history().indexOf("rows  to 2026-03-04"), -1);
  quillfeed::testing::screenshot(window->root(), "status_moved");
}

TEST_F(StatusWindowTest, UnreachableServerIsAmberAndKeepsTheHistory) {
  const Tenant t = configure();
  auto conn = marker_table(t);
  marker::finish(conn, marker::start(conn, "0.2.0", "OFFICE-PC"), "2026-03-04", 12, 77);
  auto window = open();
  wait_shown(*window);
  ASSERT_EQ(window->headline(), "Working normally");
  const QString history = window->history();

  // The tenant can no longer log in by either route.
  auto db = quillfeed::testing::admin();
  // Both the role and its ref-suffixed login are closed, so the refresh cannot connect. The window
  // keeps the previous history and rows and turns amber.
  db.exec("alter role " + pg::quote_ident(t.role) + " nologin");
  db.exec("alter role " + pg::quote_ident(t.role + "." + t.ref) + " nologin");
  // The refresh is the second fetch, hence the wait for two outcomes.
  window->refresh();
  wait_shown(*window, 2);
  EXPECT_EQ(window->headline(), "Cannot reach the server");
  EXPECT_EQ(window->light(), theme::qcolor(theme::AMBER));
  EXPECT_EQ(window->detail(), "Your data is still on this PC. Check the internet connection.");
  EXPECT_EQ(window->history(), history);
  EXPECT_EQ(window->model().rows().size(), 1u);
  EXPECT_EQ(window->busy(), "");
  quillfeed::testing::screenshot(window->root(), "status_unreachable");
}

TEST_F(StatusWindowTest, SyncNowPressedTwiceRunsOnce) {
  // The folder does not exist, so the run fails quickly but leaves its row.
  const auto folder = (dir / "no-such-company").string();
  const Tenant t = configure(folder);
  // A lock name unique to the tenant keeps concurrent tests from meeting one another's lock. One
  // network check with no interval and one connection attempt make the failing run quick.
  run::Timings timings;
  timings.lock_name = "QuillfeedStatusTest-" + t.slug;
  timings.network_checks = 1;
  timings.network_interval_seconds = 0;
  timings.connect_attempts = 1;
  auto window = open(timings);
  wait_shown(*window);

  QTest::mouseClick(window->sync_button(), Qt::LeftButton);
  EXPECT_TRUE(window->model().syncing());
  EXPECT_FALSE(window->sync_button()->enabled());
  EXPECT_EQ(window->sync_button()->text(), "Syncing...");
  EXPECT_EQ(window->busy(), "this can take a few minutes");
  quillfeed::testing::screenshot(window->root(), "status_syncing");
  // Neither this click on the disabled button nor the direct sync_now adds a run, as the single
  // marker row shows.
  QTest::mouseClick(window->sync_button(), Qt::LeftButton);
  window->sync_now();  // ignored while a run is under way, button or not

  // Allows up to 120000 ms, since a real run is made against the server.
  ASSERT_TRUE(quillfeed::testing::wait_until([&] { return !window->model().syncing(); }, 120000));
  EXPECT_TRUE(window->sync_button()->enabled());
  EXPECT_EQ(window->sync_button()->text(), "Sync now");
  // A second fetch outcome follows the run and brings its failed row into the model.
  wait_shown(*window, 2);

  auto conn = quillfeed::testing::tenant_connection(t);
  const auto rows = conn.exec("select status, error from sync_marker");
  ASSERT_EQ(rows.rows(), 1) << "one press, one run";
  EXPECT_EQ(rows.text(0, 0), "failed");
  EXPECT_NE(rows.text(0, 1).find("SoftTrade folder not found"), std::string::npos);
  EXPECT_EQ(window->headline(), "Last sync failed");
  EXPECT_EQ(window->model().rows().size(), 1u);
  quillfeed::testing::screenshot(window->root(), "status_after_sync_now");
}

TEST_F(StatusWindowTest, DiagnosticsLineByLine) {
  // A non-ASCII folder name must reach the diagnostics unchanged.
  const Tenant t = configure("C:\\SoftTrade\\Café Ltd");
  // Whatever zone the pooler login has, sessions run in UTC; the window shows
  // times on this PC's clock.
  quillfeed::testing::admin().exec("alter role " + pg::quote_ident(t.role + "." + t.ref) +
                                   " set timezone = 'America/Sao_Paulo'");
  qputenv("TZ", "Asia/Kolkata");
  tzset();
  auto conn = marker_table(t);
  // The error goes in as parameter $1: 280 x's, then 40 y's. The diagnostics keep 300 characters
  // of it, all the x's and 20 y's. The last-run line carries the microseconds and this PC's +05:30
  // offset.
  conn.exec(
      "insert into sync_marker (started_at, finished_at, status, data_to, error) values"
      " ('2026-03-05 14:03:07.123456+00', '2026-03-05 14:05:00+00', 'failed', '2026-03-04', $1)",
      {std::string(280, 'x') + std::string(40, 'y')});
  auto window = open();
  wait_shown(*window);
  qunsetenv("TZ");
  tzset();
  // The clipboard is read only once busy says copied, since the text arrives after the job.
  window->copy_diag();
  // The scheduler is asked on a job; the text reaches the clipboard after it.
  ASSERT_TRUE(
      quillfeed::testing::wait_until([&] { return window->busy() == "copied - paste it to us"; }));
  const std::string text = QGuiApplication::clipboard()->text().toStdString();
  EXPECT_EQ(text, window->model().diagnostics());

  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 10u) << text;
  EXPECT_TRUE(text.ends_with("\n"));
  EXPECT_EQ(lines[0], "Quillfeed diagnostics");
  EXPECT_EQ(lines[1], "client   : " + t.name);
  EXPECT_EQ(lines[2], "slug     : " + t.slug);
  EXPECT_EQ(lines[3], "schema   : " + t.schema);
  EXPECT_EQ(lines[4], "folder   : C:\\SoftTrade\\Café Ltd");
  EXPECT_EQ(lines[5], "times    : 12:00, 15:00, 18:00");
  EXPECT_TRUE(lines[6].starts_with("tasks    : [") && lines[6].ends_with("]")) << lines[6];
  EXPECT_EQ(lines[7], "last run : 2026-03-05 19:33:07.123456+05:30 failed");
  EXPECT_EQ(lines[8], "data to  : 2026-03-04");
  EXPECT_EQ(lines[9], "error    : " + std::string(280, 'x') + std::string(20, 'y'));
  // Each label is padded so its colon sits at index 9; the title line has no colon.
  for (const auto& line : lines)
    EXPECT_EQ(line.find(':'), line == lines[0] ? std::string::npos : 9u);
  // The check covers the password, the whole key and a 40-character slice from inside it, so no
  // fragment of the key can appear.
  EXPECT_EQ(text.find(t.password), std::string::npos);
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(text.find(key.substr(4, 40)), std::string::npos);
  quillfeed::testing::screenshot(window->root(), "status_diagnostics");
}

}  // namespace
}  // namespace quillfeed::status
