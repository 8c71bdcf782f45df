// The setup wizard's model with no toolkit: the gates of the key and folder
// steps, install codes traded once, presses that count once, errors that stay
// in the window, and an install whose Done step says what really happened.
// Network, folder reads, scheduler and first sync are stand-ins; the
// configuration and setup.log are real files in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "scoped_env.h"
#include "tenant/config.h"
#include "tenant/synckey.h"
#include "testsupport.h"
#include "ui/core/wizard.h"

namespace quillfeed::wizard {
namespace {

using namespace std::chrono_literals;
using quillfeed::testing::ScopedEnv;
using quillfeed::testing::TempDir;

// The key that every accepted install code trades for; after an install, the saved configuration
// must report its client name.
const std::string KEY =
    synckey::encode("acme", "Acme Ltd", "acme_role", "secret", "ref1", "127.0.0.1");

class WizardModelTest : public ::testing::Test {
 protected:
  // Each hook reads fixture fields when it is called, so a test steers outcomes by setting them.
  // The clock returns now, and redeem counts every call and refuses only ZZZZZZ. prove fails while
  // refuse_connection is set, probe fails only for /nowhere, and sync returns first_sync, where 1
  // shows on Done as a first sync that did not complete.
  WizardOptions options() {
    WizardOptions o;
    o.clock = [this] { return now; };
    o.redeem = [this](const std::string& code) {
      ++redeemed;
      if (code == "ZZZZZZ") throw synckey::InvalidKey("That code is not valid (or already used).");
      return KEY;
    };
    o.prove = [this](const synckey::Payload&) {
      if (refuse_connection) throw std::runtime_error("password authentication failed");
    };
    o.probe = [](const std::string& folder) {
      snapshot::ProbeResult result;
      result.ok = folder != "/nowhere";
      result.folder = folder;
      result.tables = 3;
      result.rows = 1500;
      if (!result.ok) result.error = "no AcMast.mdb in /nowhere";
      return result;
    };
    o.sync = [this] { return first_sync; };
    o.form = form();
    return o;
  }

  // The install's system steps are lambdas here: admin rights and an empty task list are fixed,
  // and killing agents, task history and elevation report success. The program files sit in a
  // release folder under the temporary directory, each holding its own name.
  install::Form form() {
    install::Form f;
    f.install_dir = (dir / "programs").string();
    f.programs = {"agent", "status", "setup"};
    // Stand-ins for the programs that the install copies from where setup runs.
    f.program_source = dir / "release";
    std::filesystem::create_directories(f.program_source);
    for (const auto& program : f.programs) std::ofstream(f.program_source / program) << program;
    f.is_admin = [] { return true; };
    f.existing = [] { return std::vector<schedule::ListedTask>{}; };
    f.kill_running_agents = [](const LogFn&, const std::filesystem::path&) { return true; };
    f.enable_task_history = [](const LogFn&) { return true; };
    // Counts applications and flags any that runs on the test's own thread.
    f.apply = [this](const std::string&, const std::vector<std::string>&, std::chrono::seconds) {
      ++applied;
      if (std::this_thread::get_id() == ui_thread) apply_on_ui_thread = true;
      return schedule::Registration{};
    };
    // Every requested time is reported present while tasks_confirmed holds and missing otherwise,
    // and ok follows the flag.
    f.verify = [this](const std::vector<std::string>& times) {
      schedule::Verification v;
      v.ok = tasks_confirmed;
      if (tasks_confirmed)
        v.present = times;
      else
        v.missing = times;
      return v;
    };
    f.apply_elevated = [](const std::string&, const std::vector<std::string>&,
                          std::chrono::seconds) { return schedule::Elevated{}; };
    f.desktop_shortcut = [this](const LogFn&, const std::filesystem::path&) {
      return shortcut_made;
    };
    return f;
  }

  // Every test gets a model built from fresh options and already started.
  std::unique_ptr<WizardModel> open() {
    auto model = std::make_unique<WizardModel>(options());
    model->start();
    return model;
  }

  // Presses of one button are a double click within DOUBLE_PRESS.
  void later() { now += 1s; }

  // Walks Start, key check, Next, folder test and Next, leaving the model on the schedule step.
  // The one-second steps keep each Next from counting as the second press of a double click.
  void walk_to_schedule(WizardModel& model) {
    model.next();
    later();
    model.key_changed(KEY);
    model.check_key();
    model.settle();
    model.next();
    later();
    model.folder_changed("/srv/company");
    model.test_folder();
    model.settle();
    model.next();
    later();
  }

  TempDir dir;
  ScopedEnv config_env{config::ENV_VAR, (dir / "config.json").string()};
  ScopedEnv data_env{"ProgramData", (dir / "data").string()};
  // A manual steady clock, moved only by later() and by the tests themselves.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  // Atomic because the install's hooks run on a worker thread.
  std::atomic<int> redeemed = 0;
  std::atomic<int> applied = 0;
  std::atomic<bool> apply_on_ui_thread = false;
  // Captured when the fixture is built, on the thread that runs the test and the model's events.
  std::thread::id ui_thread = std::this_thread::get_id();
  bool refuse_connection = false;
  bool tasks_confirmed = true;
  bool shortcut_made = true;
  int first_sync = 0;
};

TEST_F(WizardModelTest, ChangingTheKeyAfterAGoodCheckTakesNextAway) {
  auto model = open();
  model->next();
  model->key_changed(KEY);
  EXPECT_FALSE(model->view().next_enabled);
  model->check_key();
  EXPECT_EQ(model->view().hint, "connecting");
  model->settle();
  ASSERT_TRUE(model->key_payload());
  EXPECT_TRUE(model->view().next_enabled);
  EXPECT_EQ(model->view().message.colour, theme::GREEN);

  // Spaces around the checked key keep the good check. Any other change drops the payload and Next
  // until a new check, even typing the checked key back in after a change.
  const struct {
    std::string typed;
    bool still_good;
  } cases[] = {{"  " + KEY + " ", true}, {KEY + "x", false}, {KEY, false}};
  for (const auto& c : cases) {
    model->key_changed(c.typed);
    EXPECT_EQ(model->view().next_enabled, c.still_good) << c.typed;
    EXPECT_EQ(model->key_payload().has_value(), c.still_good) << c.typed;
  }
}

TEST_F(WizardModelTest, ChangingTheFolderAfterAGoodTestTakesNextAway) {
  auto model = open();
  model->next();
  later();
  model->key_changed(KEY);
  model->check_key();
  model->settle();
  model->next();
  model->folder_changed("/srv/company");
  model->test_folder();
  model->settle();
  EXPECT_TRUE(model->view().next_enabled);
  model->folder_changed("/srv/other");
  EXPECT_FALSE(model->view().next_enabled);
  EXPECT_FALSE(model->probe());
  model->folder_changed("/nowhere");
  model->test_folder();
  model->settle();
  EXPECT_FALSE(model->view().next_enabled);
  EXPECT_EQ(model->view().message.text, "no AcMast.mdb in /nowhere");
}

// abc234 is an install code, not a key, so checking it first redeems it. The returned key is kept
// even though proving it failed, so the second check sends no code. ZZZZZZ is refused on both
// checks and redeemed both times, which makes three redeems.
TEST_F(WizardModelTest, AnInstallCodeIsTradedOnceAndItsKeyKept) {
  refuse_connection = true;
  auto model = open();
  model->next();
  model->key_changed("abc234");
  model->check_key();
  EXPECT_EQ(model->view().message.text, "Checking that code ...");
  model->settle();
  EXPECT_EQ(redeemed, 1);
  EXPECT_EQ(model->view().message.text,
            "The key was not accepted. It may have been replaced -- ask us for a new one.");
  // The code is spent: checking again proves the key it brought, without sending it.
  refuse_connection = false;
  model->check_key();
  model->settle();
  EXPECT_EQ(redeemed, 1);
  EXPECT_EQ(model->key(), KEY);
  EXPECT_TRUE(model->view().next_enabled);

  // A refused code is not kept: it is sent again when checked again.
  model->key_changed("ZZZZZZ");
  model->check_key();
  model->settle();
  model->check_key();
  model->settle();
  EXPECT_EQ(redeemed, 3);
  EXPECT_EQ(model->view().message.text, "That code is not valid (or already used).");
  EXPECT_EQ(model->view().message.colour, theme::RED);
}

// Only Next presses are timed against each other; Back is another button. A press exactly
// DOUBLE_PRESS after the last one counts, taking the welcome step to the key step.
TEST_F(WizardModelTest, ADoubleClickActsOnce) {
  auto model = open();
  model->next();
  model->next();  // the second press of a double click on "Start"
  EXPECT_EQ(model->step(), SYNC_KEY);
  model->back();
  now += DOUBLE_PRESS;
  model->next();
  EXPECT_EQ(model->step(), SYNC_KEY);
  // Next is off until the key is checked, however often it is pressed.
  later();
  model->next();
  EXPECT_EQ(model->step(), SYNC_KEY);
}

// The close hook's throw must not escape finish; the model shows its text instead.
TEST_F(WizardModelTest, AnErrorInAnEventBecomesTheWindowsErrorText) {
  auto model = open();
  model->on_close([] { throw std::runtime_error("the window would not close"); });
  walk_to_schedule(*model);
  model->next();
  model->install();
  model->settle();
  later();
  model->next();  // Finish
  later();
  ASSERT_EQ(model->step(), DONE);
  EXPECT_NO_THROW(model->finish());
  EXPECT_EQ(model->view().error, "the window would not close");
}

// The presses are a second apart, so not a double click, yet apply still runs once and on a worker
// thread. Three scheduled times give the 3 of 3 line.
TEST_F(WizardModelTest, InstallRunsOffTheUiThreadAndOnce) {
  auto model = open();
  walk_to_schedule(*model);
  ASSERT_EQ(model->step(), SCHEDULE);
  model->dest_changed((dir / "dest").string());
  model->next();
  ASSERT_EQ(model->step(), INSTALL);
  EXPECT_FALSE(model->view().next_enabled);
  EXPECT_FALSE(model->view().back_enabled);
  model->install();
  later();
  model->install();
  model->settle();
  EXPECT_EQ(applied, 1);
  EXPECT_FALSE(apply_on_ui_thread);
  EXPECT_TRUE(model->installed());
  EXPECT_EQ(model->view().next_text, "Finish");
  const auto& log = model->view().log;
  EXPECT_EQ(log.back(), "First sync finished successfully.");
  EXPECT_NE(std::find(log.begin(), log.end(), "  3 of 3 scheduled task(s) confirmed present"),
            log.end());
  // Read back through the environment variable that points into the temporary folder.
  EXPECT_EQ(config::load().name(), "Acme Ltd");
}

// Each case opens a fresh model under new flags. Unconfirmed tasks, or a first sync returning 1
// with no shortcut made, turn the title into a problem, and the text never names a shortcut that
// was not made.
TEST_F(WizardModelTest, DoneSaysWhatHappened) {
  const struct {
    bool confirmed;
    bool shortcut;
    int sync;
    const char* title;
    std::vector<std::string> says;
    std::vector<std::string> never;
  } cases[] = {
      {true,
       true,
       0,
       "You're all set",
       {"Acme Ltd will now sync automatically within 10 minutes of:\n\n    12:00, 15:00, 18:00",
        "\"Quillfeed Status\" from its desktop shortcut."},
       {"did not complete", "Start Menu", "NOT"}},
      {false,
       true,
       0,
       "Set up, with a problem",
       {"the schedule could not be confirmed", "NOT happen automatically at 12:00, 15:00, 18:00"},
       {"will now sync automatically"}},
      {true,
       false,
       1,
       "Set up, with a problem",
       {"The first sync did not complete", "\"Quillfeed Status\" from "},
       {"desktop shortcut", "Start Menu"}},
  };
  for (const auto& c : cases) {
    tasks_confirmed = c.confirmed;
    shortcut_made = c.shortcut;
    first_sync = c.sync;
    auto model = open();
    walk_to_schedule(*model);
    model->dest_changed((dir / "dest").string());
    model->next();
    model->install();
    model->settle();
    later();
    model->next();
    ASSERT_EQ(model->step(), DONE) << c.title;
    EXPECT_EQ(model->view().done_title, c.title);
    for (const auto& text : c.says)
      EXPECT_NE(model->view().done_text.find(text), std::string::npos) << text << " in\n"
                                                                       << model->view().done_text;
    for (const auto& text : c.never)
      EXPECT_EQ(model->view().done_text.find(text), std::string::npos) << text << " in\n"
                                                                       << model->view().done_text;
  }
}

}  // namespace
}  // namespace quillfeed::wizard
