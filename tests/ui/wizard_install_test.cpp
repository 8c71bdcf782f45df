// The Install step end to end: settings saved, programs placed, the schedule
// made and read back (cron pointed at temporary places, or the Windows form
// against the stand-in tools of tests/fakes), the first sync run in process
// against the test server, setup.log, and the Done step.
#include <gmock/gmock.h>

#include <QPlainTextEdit>
#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "run/lock.h"
#include "run/marker.h"
#include "schedule/cron.h"
#include "wizard_support.h"

namespace quillfeed::wizard {
namespace {

namespace fs = std::filesystem;
using quillfeed::testing::ScopedEnv;
using quillfeed::testing::TempDir;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The 60-character '=' rule that the install output is expected to start with.
const std::string RULE(60, '=');

using quillfeed::testing::read_file;

// Splits at newlines; empty lines stay as empty strings, and a final newline adds no extra entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs installs into a temporary folder with minimal retries, remembering setup.log as it was so
// that only this run's lines are checked.
class Install : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    // The lock name carries the tenant's slug; a WindowsInstall test takes the same name to hold
    // the lock during an install.
    timings.lock_name = "QuillfeedSetupTest-" + tenant.slug;
    // A single network check and connection attempt keep a failing step from retrying.
    timings.network_checks = 1;
    timings.connect_attempts = 1;
    log_before =
        fs::exists(install::install_log_path()) ? read_file(install::install_log_path()) : "";
  }

  // Walks through the steps and starts the install into `destination`.
  void install(Wizard& wizard, const fs::path& destination) {
    // From the first step: check the key, test the folder, then give the destination. Each check
    // must enable Next before the wizard moves on.
    wizard.next();
    check_key(wizard, key);
    ASSERT_TRUE(wizard.next_button()->enabled()) << message(wizard);
    wizard.next();
    test_folder(wizard, corpus_company().string());
    ASSERT_TRUE(wizard.next_button()->enabled()) << message(wizard);
    wizard.next();
    wizard.dest_entry()->setText(QString::fromStdString(destination.string()));
    // Next is pressed as a click here, which starts the install.
    press(wizard.next_button());
    ASSERT_EQ(wizard.model().step(), INSTALL) << message(wizard);
    // While the install runs, neither Back nor Next can be used.
    EXPECT_FALSE(wizard.back_button()->enabled());
    EXPECT_FALSE(wizard.next_button()->enabled());
  }

  // The form with its programs in a folder of their own to install from.
  install::Form with_programs(install::Form form, bool with_agent = true) const {
    // Writes each program as a small file under places/build; with_agent false leaves out the
    // agent's file, so copying it fails.
    const fs::path source = places / "build";
    fs::create_directories(source);
    for (const auto& name : form.programs)
      if (with_agent || name != form.agent_name()) std::ofstream(source / name) << "program";
    form.program_source = source;
    return form;
  }

  // What the install says after setting the folders' access rights.
  std::vector<std::string> rights_lines() const {
    // One line per folder, in this order: destination, settings folder, log folder.
    return {"  access rights set: " + destination.string(),
            "  access rights set: " + config_path.parent_path().string(),
            "  access rights set: " + config::log_dir().string()};
  }

  static void wait_installed(const Wizard& wizard) {
    // Allows up to 180 s and prints the log box on timeout.
    ASSERT_TRUE(quillfeed::testing::wait_until([&] { return wizard.model().installed(); }, 180000))
        << wizard.log_box()->toPlainText().toStdString();
    // A finished install turns Next into an enabled Finish.
    EXPECT_EQ(wizard.next_button()->text(), "Finish");
    EXPECT_TRUE(wizard.next_button()->enabled());
  }

  static std::vector<std::string> box_lines(const Wizard& wizard) {
    return lines_of(wizard.log_box()->toPlainText().toStdString());
  }

  // The lines this run added to setup.log, without their stamps.
  std::vector<std::string> setup_log_lines() const {
    const std::string after = read_file(install::install_log_path());
    // setup.log is only appended to, so everything from earlier runs must still be at its start.
    EXPECT_TRUE(after.starts_with(log_before)) << "earlier setup runs are kept";
    std::vector<std::string> lines;
    // Each line must start with a "YYYY-MM-DD HH:MM:SS" stamp and two spaces; group 2 is the text
    // after them.
    const std::regex stamped(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)  (.*))");
    for (const auto& line : lines_of(after.substr(log_before.size()))) {
      std::smatch parts;
      EXPECT_TRUE(std::regex_match(line, parts, stamped)) << line;
      lines.push_back(parts[2]);
    }
    return lines;
  }

  std::string newest_status() const {
    auto conn = quillfeed::testing::tenant_connection(tenant);
    // Reads the tenant's most recent sync_marker status, which tells whether the first sync was
    // "done" or "skipped".
    return conn.exec("select status from sync_marker order by id desc limit 1").text(0, 0);
  }

  run::Timings timings;
  std::string log_before;
  TempDir places;
  const fs::path destination = places / "programs" / "Quillfeed";
  // Points the agent program at a path that does not exist.
  ScopedEnv agent_program{"QUILLFEED_AGENT_PROGRAM", (places / "no-such" / "agent").string()};
  // Sends shared launchers to places/applications, where the .desktop shortcut is later looked
  // for.
  ScopedEnv launchers{"QUILLFEED_SHARED_LAUNCHERS", (places / "applications").string()};
};

class LinuxInstall : public Install {
 protected:
  // Redirects the schedule to places/quillfeed, which the tests read back.
  ScopedEnv cron_file{"QUILLFEED_CRON_FILE", (places / "quillfeed").string()};
  ScopedEnv syslog{"QUILLFEED_SYSLOG_SOCKET", (places / "log").string()};
};

TEST_F(LinuxInstall, ARerunReplacesTheSetupSchedulesAndSyncs) {
  // Creating the schedule needs root, so the test stops early without it.
  ASSERT_TRUE(schedule::is_admin()) << "the cron system file is written as root";
  // Sets up a previous install: settings with an old folder and a 07:00 time, and a schedule
  // pointing at /old/agent that the rerun must replace.
  config::save(key, "/old/folder", {"07:00"}, config_path);
  install::Form form = with_programs(install::linux_form());
  form.apply("/old/agent", {"07:00"}, {});

  auto wizard = open(form, timings);
  ASSERT_TRUE(wizard->model().existing());
  install(*wizard, destination);
  quillfeed::testing::screenshot(wizard->root(), "wizard_5_install_running");
  wait_installed(*wizard);
  quillfeed::testing::screenshot(wizard->root(), "wizard_5_install_done");

  auto lines = box_lines(*wizard);
  // The three access-rights lines are checked as one block, then cut out before the full
  // comparison.
  const auto rights = std::find(lines.begin(), lines.end(), rights_lines().front());
  ASSERT_NE(rights, lines.end());
  EXPECT_EQ(std::vector<std::string>(rights, rights + 3), rights_lines());
  lines.erase(rights, rights + 3);
  EXPECT_THAT(
      lines,
      ElementsAre(RULE, "Quillfeed setup  (administrator: yes)", "Saving settings ...",
                  "  saved to " + config_path.string(), "  your key is encrypted for this PC only",
                  "", "", "Removing the previous schedule (1 task(s)) ...",
                  "Clearing anything left running ...", "  no agent was running",
                  _,  // what the system log says about cron's history
                  "", "Installing the program ...", "  installed to " + destination.string(),
                  "  desktop shortcut created: Quillfeed Status", "", "Creating the schedule ...",
                  "  running as: SYSTEM", "  3 of 3 scheduled task(s) confirmed present", "",
                  "Running the first sync now. This can take a few minutes ...", "",
                  "First sync finished successfully."));
  // setup.log has the same lines, up to the start of the first sync.
  auto logged = setup_log_lines();
  // setup.log holds the same rights block, so it is cut out the same way, from the first rights
  // line through the last.
  logged.erase(std::find(logged.begin(), logged.end(), rights_lines().front()),
               std::find(logged.begin(), logged.end(), rights_lines().back()) + 1);
  // The box's last two lines, an empty line and the first-sync result, are not in setup.log.
  EXPECT_EQ(logged, std::vector<std::string>(lines.begin(), lines.end() - 2));

  const auto saved = config::load(config_path);
  EXPECT_EQ(saved.folder(), wizard->model().folder());
  // The old 07:00 time is not kept; the rerun saves DEFAULT_TIMES.
  EXPECT_EQ(saved.times(), DEFAULT_TIMES);
  EXPECT_EQ(saved.agent_path(), (destination / "agent").string());
  const std::string cron = read_file(places / "quillfeed");
  // One cron line per scheduled time, all running the new agent and none the old one.
  EXPECT_EQ(lines_of(cron).size(), 3u) << cron;
  EXPECT_THAT(cron, HasSubstr((destination / "agent").string()));
  EXPECT_THAT(cron, ::testing::Not(HasSubstr("/old/agent")));
  EXPECT_TRUE(fs::exists(places / "applications" / "quillfeed-status.desktop"));
  EXPECT_EQ(newest_status(), "done");

  press(wizard->next_button());
  EXPECT_EQ(wizard->model().step(), DONE);
  EXPECT_EQ(wizard->title(), "Done");
  EXPECT_EQ(wizard->subtitle(), "");
  EXPECT_EQ(wizard->next_button()->text(), "Close");
  EXPECT_FALSE(wizard->back_button()->enabled());
  const auto texts = wizard->body_texts();
  EXPECT_THAT(texts, ::testing::Contains(QString("You're all set")));
  EXPECT_THAT(texts, ::testing::Contains(QString::fromStdString(
                         "\n" + tenant.name +
                         " will now sync automatically within 10 minutes of:\n\n    12:00, 15:00, "
                         "18:00\n\nYou can "
                         "close this window. To check on it later, open\n\"Quillfeed Status\" "
                         "from its desktop shortcut.\n")));
  quillfeed::testing::screenshot(wizard->root(), "wizard_6_done");

  // The step button opens the status window in place of the wizard window, which is gone
  // afterwards.
  press(wizard->step_button());
  ASSERT_NE(wizard->status_window(), nullptr);
  EXPECT_EQ(wizard->root(), nullptr);
  const auto* status = wizard->status_window();
  ASSERT_TRUE(quillfeed::testing::wait_until([&] { return status->model().outcomes_shown() > 0; }));
  EXPECT_EQ(status->model().rows().front().status, "done");
}

TEST_F(LinuxInstall, WithoutAdministratorRightsOrAPromptNothingIsScheduled) {
  // Points elevation at a program that does not exist, so asking for rights fails.
  ScopedEnv no_prompt("QUILLFEED_ELEVATE", (places / "no-pkexec").string());
  // The first sync cannot make its marker table its own: the run fails outright.
  auto admin = quillfeed::testing::admin();
  // A sync_marker table created beforehand by the admin connection, with only an id column.
  admin.exec("create table " + tenant.schema + ".sync_marker (id bigint)");

  install::Form form = with_programs(install::linux_form());
  form.is_admin = [] { return false; };
  auto wizard = open(form, timings);
  install(*wizard, destination);
  wait_installed(*wizard);
  const auto lines = box_lines(*wizard);
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[1], "Quillfeed setup  (administrator: NO)");
  const auto creating = std::find(lines.begin(), lines.end(), "Creating the schedule ...");
  ASSERT_NE(creating, lines.end());
  // Instead of creating the schedule, the install prints the prompt text and then a line naming
  // the elevation program that could not run.
  EXPECT_EQ(creating[1], "  This needs administrator rights. Windows will ask you now -");
  EXPECT_EQ(creating[2], "  please click Yes. (It is only needed to create the schedule.)");
  EXPECT_THAT(creating[3], HasSubstr("no-pkexec"));
  EXPECT_THAT(std::vector<std::string>(creating + 4, lines.end()),
              ElementsAre("", "  WITHOUT THIS, SYNCING WILL NOT HAPPEN AUTOMATICALLY.",
                          "  Close this and re-run setup with 'Run as administrator',",
                          "  or press Sync now in Quillfeed Status each day.", "",
                          "Running the first sync now. This can take a few minutes ...", "",
                          ::testing::StartsWith("First sync failed: "),
                          "Setup is still complete -- the next scheduled run will retry."));
  EXPECT_FALSE(fs::exists(places / "quillfeed"));
  // The failure line is capped at 300 characters of detail plus the 19 of "First sync failed: ".
  EXPECT_LE(QString::fromStdString(lines[lines.size() - 2]).size(), 300 + 19);
}

TEST_F(LinuxInstall, AFailureToSaveStopsTheInstall) {
  // With a plain file where a folder is expected, the settings' folder cannot be made, so saving
  // fails.
  std::ofstream(places / "a-file") << "x";
  ScopedEnv unsaveable(config::ENV_VAR, (places / "a-file" / "config.json").string());
  auto wizard = open(install::linux_form(), timings);
  install(*wizard, destination);
  // Once the install has ended no line can follow.
  ASSERT_TRUE(quillfeed::testing::wait_until(
      [&] { return box_lines(*wizard).size() >= 4 && !wizard->model().jobs_running(); }));
  const auto lines = box_lines(*wizard);
  // Exactly four lines: the rule, the header, the saving line and the failure.
  ASSERT_EQ(lines.size(), 4u) << wizard->log_box()->toPlainText().toStdString();
  EXPECT_EQ(lines[2], "Saving settings ...");
  EXPECT_THAT(lines[3], ::testing::StartsWith("FAILED to save settings: "));
  EXPECT_FALSE(wizard->next_button()->enabled());
  EXPECT_FALSE(wizard->back_button()->enabled());
  EXPECT_FALSE(wizard->model().installed());
  EXPECT_FALSE(fs::exists(places / "quillfeed"));
  EXPECT_EQ(setup_log_lines(), lines);
  quillfeed::testing::screenshot(wizard->root(), "wizard_5_install_save_failed");
}

// Puts tests/fakes first on PATH so the Windows tools the install calls come from there; they
// record tasks, the shortcut script and calls.log under state.
class WindowsInstall : public Install {
 protected:
  TempDir state;
  ScopedEnv path{"PATH", (quillfeed::testing::source_dir() / "tests" / "fakes").string() + ":" +
                             std::getenv("PATH")};
  ScopedEnv state_env{"QF_FAKE_STATE", state.path().string()};
};

TEST_F(WindowsInstall, TasksConfirmedAndAFirstSyncThatFindsAnotherRunning) {
  install::Form form = with_programs(install::windows_form());
  form.is_admin = [] { return true; };
  auto wizard = open(form, timings);
  // Another run holds the machine-wide lock for the whole install.
  auto held = lock::single_instance(timings.lock_name);
  ASSERT_TRUE(held.owned());
  install(*wizard, destination);
  wait_installed(*wizard);
  const auto lines = box_lines(*wizard);
  const auto installing = std::find(lines.begin(), lines.end(), "Installing the program ...");
  ASSERT_NE(installing, lines.end());
  EXPECT_THAT(std::vector<std::string>(installing, lines.end()),
              ElementsAre("Installing the program ...", "  installed to " + destination.string(),
                          "  desktop shortcut created: Quillfeed Status", rights_lines()[0],
                          rights_lines()[1], rights_lines()[2], "", "Creating the schedule ...",
                          "  running as: SYSTEM", "  3 of 3 scheduled task(s) confirmed present",
                          "", "Running the first sync now. This can take a few minutes ...", "",
                          "First sync did not complete. Open Quillfeed Status for details."));
  EXPECT_EQ(config::load(config_path).agent_path(), (destination / "agent.exe").string());
  // One task per scheduled time, named by its hour and minute.
  for (const char* name : {"Quillfeed Sync 1200", "Quillfeed Sync 1500", "Quillfeed Sync 1800"})
    EXPECT_TRUE(fs::exists(state / "tasks" / name)) << name;
  EXPECT_THAT(read_file(state / "shortcut.ps1"), HasSubstr("'" + destination.string() + "'"));
  // Agents are found by their program file, never by a name that anything may bear.
  EXPECT_THAT(read_file(state / "calls.log"), ::testing::Not(HasSubstr("taskkill")));
  // The run that found the lock taken is recorded as "skipped".
  EXPECT_EQ(newest_status(), "skipped");
}

TEST_F(WindowsInstall, ASourceWithoutTheAgentFailsAndSchedulesNothing) {
  install::Form form = with_programs(install::windows_form(), false);
  form.is_admin = [] { return true; };
  auto wizard = open(form, timings);
  install(*wizard, destination);
  // The test waits for this exact line, because the install ends without becoming installed.
  const std::string failed = "INSTALL FAILED: the programs are not in " + destination.string() +
                             ", so nothing was scheduled.";
  ASSERT_TRUE(quillfeed::testing::wait_until([&] {
    const auto lines = box_lines(*wizard);
    return std::find(lines.begin(), lines.end(), failed) != lines.end();
  })) << wizard->log_box()->toPlainText().toStdString();
  const auto lines = box_lines(*wizard);
  const auto installing = std::find(lines.begin(), lines.end(), "Installing the program ...");
  ASSERT_NE(installing, lines.end());
  EXPECT_THAT(
      std::vector<std::string>(installing, lines.end()),
      ElementsAre("Installing the program ...",
                  "  could not copy the program to " + destination.string() +
                      ": agent.exe is missing from " + (places / "build").string(),
                  "", failed, "  Close this and run setup again, with 'Run as administrator'."));
  EXPECT_FALSE(wizard->model().installed());
  // Either no tasks folder exists or it is empty.
  EXPECT_FALSE(fs::exists(state / "tasks") && !fs::is_empty(state / "tasks"));
  EXPECT_THAT(read_file(state / "calls.log"), ::testing::Not(HasSubstr("/create")));
}

// While the install runs (here held at its first sync) the window does not
// close: the close button, Alt+F4 and close() all arrive as a close event,
// and it is refused; once the install has ended the window closes.
TEST_F(WindowsInstall, TheWindowRefusesToCloseWhileTheInstallRuns) {
  install::Form form = with_programs(install::windows_form());
  form.is_admin = [] { return true; };
  // The sync waits on this shared future, which keeps the install in its first sync until the test
  // releases it.
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> syncing = false;
  WizardOptions options;
  options.form = form;
  options.timings = timings;
  // Each call advances one shared time point by a second. It lives behind a shared_ptr because the
  // lambda is not mutable and its copies must share one clock.
  options.clock = [now = std::make_shared<std::chrono::steady_clock::time_point>()] {
    return *now += std::chrono::seconds(1);
  };
  // Signals that the sync has begun, blocks until released, then reports EXIT_DONE.
  options.sync = [gate, &syncing] {
    syncing = true;
    gate.wait();
    return run::EXIT_DONE;
  };
  auto wizard = std::make_unique<Wizard>(std::move(options));
  // The window is shown so that a refused close can be seen to leave it visible.
  wizard->root()->show();
  install(*wizard, destination);
  ASSERT_TRUE(quillfeed::testing::wait_until([&] { return syncing.load(); }));

  EXPECT_FALSE(wizard->model().may_close());
  // close() returns false when the close event is refused.
  EXPECT_FALSE(wizard->root()->close());
  EXPECT_TRUE(wizard->root()->isVisible());

  // Releasing the sync lets the install finish, after which the window may close.
  release.set_value();
  wait_installed(*wizard);
  EXPECT_TRUE(wizard->model().may_close());
  EXPECT_TRUE(wizard->root()->close());
}

}  // namespace
}  // namespace quillfeed::wizard
