// The wizard's first four steps against real parts: the test server for the
// key check, the exchange server for install codes, real company folders for
// the folder test, and the file system for the install folder.
#include <QLabel>
#include <QRadioButton>
#include <algorithm>
#include <fstream>

#include "claim_support.h"
#include "snapshot/reader.h"
#include "ui/core/folders.h"
#include "wizard_support.h"

namespace quillfeed::wizard {
namespace {

namespace fs = std::filesystem;
using quillfeed::testing::ScopedEnv;
using quillfeed::testing::TempDir;

// Reports whether any text in the current step's body equals `text` exactly. A partial match does
// not count, so a test must spell a whole paragraph, including any leading newline, as the welcome
// test does.
bool shows(const Wizard& wizard, const QString& text) {
  const auto texts = wizard.body_texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Builds the full success message that a passing key check shows for a business name, so tests
// compare the whole label rather than a fragment.
std::string connected(const std::string& name) {
  return "Connected. This PC will sync data for:\n\n    " + name +
         "\n\nIf that is not your business, stop and tell us.";
}

// Walks a fresh wizard to the given step, checking the key and the folder on the way.
void walk_to(Wizard& wizard, int step, const std::string& key) {
  // Each stage runs only when the wizard is on that step and the target step lies beyond it, so
  // asking for SYNC_KEY stops after the welcome. This relies on the step constants being ordered
  // WELCOME < SYNC_KEY < SOFTTRADE < later steps.
  if (wizard.model().step() == WELCOME && step > WELCOME) wizard.next();
  if (wizard.model().step() == SYNC_KEY && step > SYNC_KEY) {
    // The key is checked before next() because, as the first tests show, Next stays disabled on
    // the Sync Key step until a check passes.
    WizardTest::check_key(wizard, key);
    wizard.next();
  }
  if (wizard.model().step() == SOFTTRADE && step > SOFTTRADE) {
    // The folder walked through is always the corpus company. A test that needs another folder
    // types it after it arrives on the step.
    WizardTest::test_folder(wizard, corpus_company().string());
    wizard.next();
  }
}

TEST_F(WizardTest, FirstRunWelcomesWithoutACardForAnEarlierSetup) {
  // The fixture points the configuration variable at an empty temporary folder, so no earlier
  // setup exists and existing() is false.
  auto wizard = open();
  EXPECT_FALSE(wizard->model().existing());
  EXPECT_EQ(wizard->title(), "Welcome");
  EXPECT_EQ(wizard->subtitle(), "A one-minute setup. Your books are only ever read.");
  EXPECT_EQ(wizard->rail()->current(), 0);
  EXPECT_EQ(wizard->root()->windowTitle(), "Quillfeed Setup");
  EXPECT_EQ(wizard->root()->minimumSize(), QSize(900, 620));
  EXPECT_TRUE(shows(*wizard, "SoftTrade is only ever READ"));
  EXPECT_TRUE(shows(*wizard, "\nYou will need the Sync Key we sent you. It takes about a minute."));
  EXPECT_FALSE(shows(*wizard, "This PC is already set up"));
  EXPECT_EQ(wizard->next_button()->text(), "Start");
  EXPECT_FALSE(wizard->back_button()->enabled());
  quillfeed::testing::screenshot(wizard->root(), "wizard_1_welcome");

  // The test presses the real button rather than calling next(), which also shows that the button
  // is wired to step forward.
  press(wizard->next_button());
  EXPECT_EQ(wizard->model().step(), SYNC_KEY);
  EXPECT_EQ(wizard->title(), "Sync Key");
  EXPECT_EQ(wizard->subtitle(), "Enter the install code you were sent.");
  EXPECT_EQ(wizard->key_entry()->text(), "");
  // The key entry hides what is typed because an encoded key carries the tenant's password.
  EXPECT_EQ(wizard->key_entry()->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(wizard->next_button()->enabled());
  EXPECT_TRUE(wizard->back_button()->enabled());
  press(wizard->back_button());
  EXPECT_EQ(wizard->model().step(), WELCOME);
}

TEST_F(WizardTest, KeyCheckGatesTheStepAndWordsEachFailure) {
  auto wizard = open();
  wizard->next();
  // Each failing key is built from the good key's decoded fields, so exactly one thing differs.
  // Either the password gains an "x", or the host moves under ".invalid", a top-level domain
  // reserved never to resolve.
  auto wrong_password = synckey::decode(key);
  wrong_password.password += "x";
  auto unknown_host = synckey::decode(key);
  unknown_host.host = "db.nowhere.invalid";
  unknown_host.ref = "nowhere";
  std::string malformed_error;
  // The expected text for a malformed key is taken from the decoder's own exception, so the test
  // follows synckey's wording. The check after the loop guards that decoding really threw.
  try {
    synckey::decode("QF1.abc");
  } catch (const synckey::InvalidKey& error) {
    malformed_error = error.what();
  }
  // Passing and failing cases alternate, so each outcome must replace the previous message,
  // colour, Next state and payload. The first case pads the key with spaces and a newline to show
  // that surrounding whitespace is dropped.
  struct Case {
    std::string typed;
    std::string message;
    theme::Colour colour;
    bool passes;
  } cases[] = {
      {"  " + key + "\n", connected(tenant.name), theme::GREEN, true},
      {synckey::encode(wrong_password),
       "The key was not accepted. It may have been replaced -- ask us for a new one.", theme::RED,
       false},
      {key, connected(tenant.name), theme::GREEN, true},
      {synckey::encode(unknown_host), "Could not reach the internet. Check this PC's connection.",
       theme::RED, false},
      {"QF1.abc", malformed_error, theme::RED, false},
  };
  for (const auto& c : cases) {
    check_key(*wizard, c.typed);
    EXPECT_EQ(message(*wizard), c.message) << c.typed;
    EXPECT_EQ(message_colour(*wizard), theme::qcolor(c.colour)) << c.typed;
    EXPECT_EQ(wizard->next_button()->enabled(), c.passes) << c.typed;
    EXPECT_EQ(wizard->model().key_payload().has_value(), c.passes) << c.typed;
    // No message, whether success or failure, may contain the password carried inside the key.
    EXPECT_EQ(message(*wizard).find(tenant.password), std::string::npos);
    if (c.passes) {
      // key() equals the fixture's key even for the padded case, so the model stores the key with
      // its padding stripped.
      EXPECT_EQ(wizard->model().key(), key);
    }
  }
  EXPECT_FALSE(malformed_error.empty());
  // A failed check leaves the last key that passed.
  EXPECT_EQ(wizard->model().key(), key);
  quillfeed::testing::screenshot(wizard->root(), "wizard_2_key_refused");

  // A fresh passing check restores the success state after the failures, ready for the screenshot
  // and the step forward.
  check_key(*wizard, key);
  quillfeed::testing::screenshot(wizard->root(), "wizard_2_key_connected");
  press(wizard->next_button());
  EXPECT_EQ(wizard->model().step(), SOFTTRADE);
  // Back on the key step the success stands, Next still open.
  press(wizard->back_button());
  EXPECT_EQ(message(*wizard), connected(tenant.name));
  EXPECT_TRUE(wizard->next_button()->enabled());
}

TEST_F(WizardTest, InstallCodesAreTradedForTheKeyOnce) {
  // The claim server is given the key it hands out. After set_environment, a six-character code
  // typed on the Sync Key step ends with model().key() equal to that key.
  quillfeed::testing::ClaimServer server(key);
  server.set_environment();
  auto wizard = open();
  wizard->next();
  // Spaces around the code are dropped before it is used.
  check_key(*wizard, " gudky2 ");
  EXPECT_EQ(message(*wizard), connected(tenant.name));
  EXPECT_EQ(wizard->model().key(), key);
  EXPECT_TRUE(wizard->next_button()->enabled());

  // The code is spent: checked again, in any case, its key is proved without
  // sending it a second time.
  check_key(*wizard, "GUDKY2");
  EXPECT_EQ(message(*wizard), connected(tenant.name));
  // claims_sent stays at 1 because the second check proved the stored key without another claim.
  EXPECT_EQ(wizard->model().claims_sent(), 1);

  // A code the server does not honour still counts as a claim sent, raising the count to 2, and it
  // closes Next with a red message.
  check_key(*wizard, "WRDNG2");
  EXPECT_EQ(message(*wizard), "That code has expired. Ask for a new one.");
  EXPECT_EQ(message_colour(*wizard), theme::qcolor(theme::RED));
  EXPECT_FALSE(wizard->next_button()->enabled());
  EXPECT_EQ(wizard->model().claims_sent(), 2);
  // Undoes set_environment by hand, since the fixture does not reset these settings.
  quillfeed::testing::ClaimServer::clear_environment();
}

TEST_F(WizardTest, FolderTestReadsTheCompanyOrShowsWhyNot) {
  auto wizard = open();
  walk_to(*wizard, SOFTTRADE, key);
  EXPECT_EQ(wizard->title(), "SoftTrade");
  EXPECT_FALSE(wizard->next_button()->enabled());

  // A folder holding a Stock.Imp file with plain text, plus a path beneath it that does not exist,
  // give two different refusals.
  TempDir imports;
  std::ofstream(imports / "Stock.Imp") << "not a database";
  for (const fs::path& bad : {imports.path() / "missing", imports.path()}) {
    test_folder(*wizard, bad.string());
    // The expected message comes from snapshot::probe on the same path, so the wizard must show
    // the prober's own error. The "(none)" fallback makes the comparison fail if probe reports no
    // error.
    EXPECT_EQ(message(*wizard), snapshot::probe(bad.string(), {}).error.value_or("(none)"));
    EXPECT_EQ(message_colour(*wizard), theme::qcolor(theme::RED));
    EXPECT_FALSE(wizard->next_button()->enabled());
    // A refused folder leaves no probe result in the model.
    EXPECT_FALSE(wizard->model().probe());
  }
  quillfeed::testing::screenshot(wizard->root(), "wizard_3_folder_refused");

  test_folder(*wizard, corpus_company().string());
  const auto& probe = wizard->model().probe();
  ASSERT_TRUE(probe);
  EXPECT_EQ(message(*wizard),
            "Read successfully.\n\n    " + std::to_string(probe->tables) + " tables, " +
                status::thousands(probe->rows) +
                " rows\n    Most recent transaction: " + probe->data_to.value_or("unknown") +
                "\n    Read using: jetcask\n\nNothing was changed.");
  EXPECT_GT(probe->rows, 999);  // the count is shown with separators
  EXPECT_NE(message(*wizard).find(","), std::string::npos);
  EXPECT_EQ(message_colour(*wizard), theme::qcolor(theme::GREEN));
  // The model keeps the folder as the probe reported it. Returning to the step later refills the
  // entry from the model, not from the text last typed.
  EXPECT_EQ(wizard->model().folder(), probe->folder);
  EXPECT_TRUE(wizard->next_button()->enabled());
  quillfeed::testing::screenshot(wizard->root(), "wizard_3_folder_read");

  // A round trip to Schedule and back must keep the tested folder and leave Next open.
  press(wizard->next_button());
  press(wizard->back_button());
  EXPECT_EQ(wizard->folder_entry()->text().toStdString(), wizard->model().folder());
  EXPECT_TRUE(wizard->next_button()->enabled());
}

TEST_F(WizardTest, AnOutcomeCountsOnlyForTheNewestCheckOnItsOwnStep) {
  auto wizard = open();
  walk_to(*wizard, SOFTTRADE, key);
  // Leaving the step while the folder is read: the outcome must not land on
  // the Sync Key step shown meanwhile.
  wizard->folder_entry()->setText(QString::fromStdString(corpus_company().string()));
  // The step button starts a folder read, and Back is pressed before it ends. checks_running
  // counts checks still in flight, so waiting for zero lets the stale read finish before the
  // assertions.
  press(wizard->step_button());
  press(wizard->back_button());
  ASSERT_TRUE(
      quillfeed::testing::wait_until([&] { return wizard->model().checks_running() == 0; }));
  // The late folder result was discarded: the key step's message and Next are untouched, and no
  // probe was stored.
  EXPECT_EQ(message(*wizard), connected(tenant.name));
  EXPECT_TRUE(wizard->next_button()->enabled());
  EXPECT_FALSE(wizard->model().probe());

  // Two key checks at once: only the second one's outcome stands.
  auto refused = synckey::decode(key);
  refused.password += "x";
  // There is no wait_idle between the two presses, so both checks are in flight together. The good
  // key goes first, so a result applied out of order would wrongly leave the key accepted.
  wizard->key_entry()->setText(QString::fromStdString(key));
  press(wizard->step_button());
  wizard->key_entry()->setText(QString::fromStdString(synckey::encode(refused)));
  press(wizard->step_button());
  ASSERT_TRUE(
      quillfeed::testing::wait_until([&] { return wizard->model().checks_running() == 0; }));
  EXPECT_FALSE(wizard->model().key_payload());
  EXPECT_FALSE(wizard->next_button()->enabled());
  EXPECT_EQ(message(*wizard),
            "The key was not accepted. It may have been replaced -- ask us for a new one.");
}

TEST_F(WizardTest, FolderEntryStartsAtTheFolderFound) {
  // With the preset variable naming the corpus company, the SoftTrade entry arrives already filled
  // with that folder.
  ScopedEnv preset(folders::PRESET_FOLDER_VAR, corpus_company().string());
  auto wizard = open();
  walk_to(*wizard, SOFTTRADE, key);
  EXPECT_EQ(wizard->folder_entry()->text().toStdString(), corpus_company().string());
}

TEST_F(WizardTest, SchedulePresetsAndTheNoteOnLateTimes) {
  auto wizard = open();
  walk_to(*wizard, SCHEDULE, key);
  EXPECT_EQ(wizard->title(), "Schedule");
  // There are exactly four presets. The first, three times a day, is selected by default, and its
  // message is faint rather than coloured.
  ASSERT_EQ(wizard->choices().size(), 4u);
  EXPECT_EQ(wizard->choices()[0]->text(), "  Three times a day  (12:00, 15:00, 18:00)");
  EXPECT_TRUE(wizard->choices()[0]->isChecked());
  EXPECT_EQ(message(*wizard),
            "Selected: 12:00, 15:00, 18:00 - syncs start within 10 minutes of these times");
  EXPECT_EQ(message_colour(*wizard), theme::qcolor(theme::FAINT));

  // The fourth preset runs every two hours from 09:00 to 19:00. Only 09:00 and 11:00 fall before
  // the 11:30 to 19:29 window, so the note names just those two and turns amber.
  QTest::mouseClick(wizard->choices()[3], Qt::LeftButton);
  EXPECT_EQ(wizard->model().times(),
            (std::vector<std::string>{"09:00", "11:00", "13:00", "15:00", "17:00", "19:00"}));
  EXPECT_EQ(message(*wizard),
            "Note: 09:00, 11:00 falls outside the hours our servers process data\n(11:30 to "
            "19:29). Those uploads are picked up the next morning.");
  EXPECT_EQ(message_colour(*wizard), theme::qcolor(theme::AMBER));
  quillfeed::testing::screenshot(wizard->root(), "wizard_4_schedule_late");

  QTest::mouseClick(wizard->choices()[1], Qt::LeftButton);
  EXPECT_EQ(message(*wizard),
            "Selected: 12:00, 18:00 - syncs start within 10 minutes of these times");
  // The choice survives a visit to the step before.
  press(wizard->back_button());
  press(wizard->next_button());
  // The model's times select the matching radio button again when the step is rebuilt.
  EXPECT_TRUE(wizard->choices()[1]->isChecked());
}

TEST_F(WizardTest, LeavingScheduleSettlesAndProvesTheInstallFolder) {
  TempDir places;
  // QUILLFEED_INSTALL_DIR sets the default folder. The entry shows it bare, while a settled folder
  // gains a Quillfeed subfolder.
  ScopedEnv default_dir("QUILLFEED_INSTALL_DIR", (places / "default").string());
  // A plain file, so nothing can be created beneath it. This gives the one case where leaving
  // Schedule must fail.
  std::ofstream(places / "a-file") << "x";
  // The cases cover four inputs. A trailing slash gets Quillfeed appended. A ".." is resolved, and
  // a last part already reading QUILLFEED in any case is kept rather than doubled. Blank input
  // falls back to the default folder.
  struct Case {
    std::string typed;
    std::string settled;  // "" when the wizard must stay
  } cases[] = {
      {(places / "apps").string() + "/", (places / "apps" / "Quillfeed").string()},
      {(places / "x" / ".." / "QUILLFEED").string(), (places / "QUILLFEED").string()},
      {"   ", (places / "default" / "Quillfeed").string()},
      {(places / "a-file" / "inside").string(), ""},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh wizard, because a passing case moves on to Install.
    auto wizard = open();
    walk_to(*wizard, SCHEDULE, key);
    EXPECT_EQ(wizard->dest_entry()->text().toStdString(), (places / "default").string());
    wizard->dest_entry()->setText(QString::fromStdString(c.typed));
    // Stop before the install runs: only leaving Schedule is under test.
    wizard->next();
    if (c.settled.empty()) {
      EXPECT_EQ(wizard->model().step(), SCHEDULE) << c.typed;
      // The error names the folder with Quillfeed already appended, so the subfolder is added
      // before writing is tried.
      const std::string folder = (places / "a-file" / "inside" / "Quillfeed").string();
      EXPECT_TRUE(message(*wizard).starts_with("Cannot write to " + folder + "\n("))
          << message(*wizard);
      EXPECT_TRUE(message(*wizard).ends_with(") - pick another folder.")) << message(*wizard);
      EXPECT_EQ(message_colour(*wizard), theme::qcolor(theme::RED));
      quillfeed::testing::screenshot(wizard->root(), "wizard_4_schedule_unwritable");
    } else {
      EXPECT_EQ(wizard->model().step(), INSTALL) << c.typed;
      EXPECT_EQ(wizard->model().install_dir(), c.settled);
      EXPECT_TRUE(fs::is_directory(c.settled));
      // The settled folder is created, and no .write_test file is left inside it.
      EXPECT_FALSE(fs::exists(fs::path(c.settled) / ".write_test"));
    }
    // The install starts on its own a moment later; close before it can.
    wizard.reset();
  }
}

TEST_F(WizardTest, ARerunStartsFromTheEarlierSetupButChecksAgain) {
  TempDir company;
  // Saves a key, a folder, a single time and an agent path into the fixture's configuration file.
  // The model then reports the agent path's parent folder as install_dir.
  config::save(key, company.path().string(), {"18:00"}, config_path, "/srv/apps/qf/agent");
  auto wizard = open();
  ASSERT_TRUE(wizard->model().existing());
  EXPECT_TRUE(shows(*wizard, "This PC is already set up"));
  EXPECT_TRUE(
      shows(*wizard, QString::fromStdString(
                         "Syncing:   " + tenant.name + "\nFrom:      " + company.path().string() +
                         "\nAt:        18:00\n\nContinuing replaces this. Your settings "
                         "are filled in\nalready, so you can change just what you need.")));
  EXPECT_EQ(wizard->next_button()->text(), "Replace setup");
  EXPECT_EQ(wizard->model().install_dir(), "/srv/apps/qf");
  EXPECT_EQ(wizard->model().times(), std::vector<std::string>{"18:00"});
  quillfeed::testing::screenshot(wizard->root(), "wizard_1_welcome_rerun");

  press(wizard->next_button());
  // The saved key is filled in, but Next stays closed and no payload is held until the key is
  // checked again.
  EXPECT_EQ(wizard->key_entry()->text().toStdString(), key);
  EXPECT_FALSE(wizard->next_button()->enabled());
  EXPECT_FALSE(wizard->model().key_payload());
  check_key(*wizard, wizard->key_entry()->text().toStdString());
  EXPECT_TRUE(wizard->next_button()->enabled());
  press(wizard->next_button());
  EXPECT_EQ(wizard->folder_entry()->text().toStdString(), company.path().string());
  // The saved folder is likewise refilled but not trusted. It must pass a new test before Next
  // opens.
  EXPECT_FALSE(wizard->next_button()->enabled());
  test_folder(*wizard, corpus_company().string());
  press(wizard->next_button());
  EXPECT_TRUE(wizard->choices()[2]->isChecked());  // "Once a day  (18:00)"
  EXPECT_EQ(message(*wizard), "Selected: 18:00 - syncs start within 10 minutes of these times");
}

TEST_F(WizardTest, AConfigurationThatCannotBeReadIsAFirstSetup) {
  // A configuration file that is not valid JSON makes the wizard treat the PC as a first setup
  // rather than fail to open.
  std::ofstream(config_path) << "{ not json";
  auto wizard = open();
  EXPECT_FALSE(wizard->model().existing());
  EXPECT_EQ(wizard->next_button()->text(), "Start");
}

}  // namespace
}  // namespace quillfeed::wizard
