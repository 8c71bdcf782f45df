// The setup wizard's logic: six steps from nothing to a scheduled, working
// sync. The Sync Key and SoftTrade steps are gates (a live connection, a real
// read of the company folder); nothing is saved or scheduled before the
// Install step. A face draws `WizardView` and passes the user's actions to
// `WizardModel`; everything that waits (the code exchange, the connection,
// the folder read, the whole install with its prompts and scheduler calls,
// the first sync) runs as a job.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/run.h"
#include "snapshot/reader.h"
#include "tenant/config.h"
#include "tenant/synckey.h"
#include "ui/core/install.h"
#include "ui/core/theme.h"

namespace quillfeed::worker {
class Job;
}

namespace quillfeed::wizard {

inline constexpr std::array<const char*, 6> STEPS = {"Welcome",  "Sync Key", "SoftTrade",
                                                     "Schedule", "Install",  "Done"};
enum Step { WELCOME, SYNC_KEY, SOFTTRADE, SCHEDULE, INSTALL, DONE };

inline constexpr std::array<const char*, 6> SUBTITLES = {
    "A one-minute setup. Your books are only ever read.",
    "Enter the install code you were sent.",
    "Point us at your SoftTrade company folder.",
    "How often should your data be sent?",
    "Setting up and running the first sync.",
    ""};

inline const std::vector<std::string> DEFAULT_TIMES = {"12:00", "15:00", "18:00"};

struct Preset {
  const char* label;
  std::vector<std::string> times;
};
inline const std::array<Preset, 4> PRESETS = {{
    {"Three times a day  (12:00, 15:00, 18:00)", {"12:00", "15:00", "18:00"}},
    {"Twice a day  (12:00, 18:00)", {"12:00", "18:00"}},
    {"Once a day  (18:00)", {"18:00"}},
    {"Every 2 hours  (09:00 - 19:00)", {"09:00", "11:00", "13:00", "15:00", "17:00", "19:00"}},
}};

// The daily hours in which the server side processes uploads.
inline constexpr const char* WINDOW_START = "11:30";
inline constexpr const char* WINDOW_END = "19:29";

// ---- Fixed texts of the steps (font and colour as the faces draw them) ----------

// Welcome: BODY DIM, then the cards, then (first install) WELCOME_NEED_KEY in BODY DIM.
inline constexpr const char* WELCOME_TEXT =
    "This connects your SoftTrade data to your online dashboards,\nso they stay current without "
    "anyone remembering to do it.";
inline constexpr const char* WELCOME_NEED_KEY =
    "\nYou will need the Sync Key we sent you. It takes about a minute.";
// Sync Key: BODY DIM above the entry (a password field).
inline constexpr const char* KEY_TEXT =
    "\nEnter the 6-character install code you were sent.\n(A full Sync Key starting with QF1. "
    "also works.)\n";
inline constexpr const char* CHECK_KEY_BUTTON = "Check this key";
// SoftTrade: BODY DIM above the entry with its "Browse" button.
inline constexpr const char* FOLDER_TEXT =
    "\nPick the company folder itself - the one containing AcMast.mdb.\nIt usually ends in "
    "something like  \\ZUVO\\001\n";
inline constexpr const char* TEST_FOLDER_BUTTON = "Test this folder";
inline constexpr const char* BROWSE_BUTTON = "Browse";
inline constexpr const char* FOLDER_DIALOG_TITLE = "Select the SoftTrade company folder";
// Schedule: BODY DIM, the presets (BODY INK), the message (SMALL), DEST_LABEL
// (BODY DIM), the entry with "Browse", DEST_NOTE (SMALL FAINT).
inline constexpr const char* SCHEDULE_TEXT =
    "\nMost businesses use three times a day. This PC must be switched\non at those times; a "
    "missed run catches up automatically.\n";
inline constexpr const char* DEST_LABEL = "\nInstall the program to:";
inline constexpr const char* DEST_NOTE =
    "The daily sync runs from this folder, so pick a permanent place on a\nfixed disk - not "
    "Desktop, Downloads or a USB drive.";
inline constexpr const char* DEST_DIALOG_TITLE = "Where should Quillfeed live?";
// Done: the title in H1 (view.done_colour), the text in BODY DIM, then the button.
inline constexpr const char* OPEN_STATUS_BUTTON = "Open Quillfeed Status";

// Presses of the same button closer together than this are one double click.
inline constexpr std::chrono::milliseconds DOUBLE_PRESS{500};

// ---- View ---------------------------------------------------------------------

struct Message {
  std::string text;
  theme::Colour colour = theme::DIM;
};

// A card of the Welcome step: a coloured edge, a heading in that colour (H2)
// and text (BODY DIM) on PANEL.
struct Card {
  theme::Colour accent;
  std::string heading;
  std::string text;
};

// Everything a face draws. Fields of other steps than `step` keep their
// values but are not shown.
struct WizardView {
  int step = WELCOME;
  std::string title;     // DISPLAY INK
  std::string subtitle;  // BODY DIM
  std::string hint;      // SMALL FAINT, left of Next: what is running
  bool back_enabled = false;
  bool next_enabled = true;
  std::string next_text = "Next";

  std::vector<Card> cards;          // Welcome
  std::string welcome_note;         // Welcome, below the cards; empty after an earlier setup
  std::string key_text;             // Sync Key entry
  std::string folder_text;          // SoftTrade entry
  std::string dest_text;            // Schedule: install folder entry
  bool step_button_enabled = true;  // "Check this key" / "Test this folder"
  Message message;                  // the step's message line (Sync Key, SoftTrade, Schedule)
  int preset = 0;                   // Schedule: the chosen one of PRESETS
  std::vector<std::string> log;     // Install: the log box, line by line
  std::string done_title;           // Done
  theme::Colour done_colour = theme::ACCENT;
  std::string done_text;
  std::string error;  // what went wrong in the last action; empty when nothing
};

// ---- Model --------------------------------------------------------------------

struct WizardOptions {
  install::Form form = install::native_form();
  run::Timings timings = {};  // of the first sync, run in this process
  // The clock that tells a double click from two presses; tests set their own.
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  // Redeems an install code for a Sync Key (tests put a stand-in here).
  std::function<std::string(const std::string&)> redeem;
  // Connects with a decoded key and proves it (select current_user).
  std::function<void(const synckey::Payload&)> prove;
  // Reads a company folder.
  std::function<snapshot::ProbeResult(const std::string&)> probe;
  // Runs the first sync; returns its exit code.
  std::function<int()> sync;
};

// What the install did, for the Done step.
struct InstallOutcome {
  bool saved = false;
  bool stopped = false;           // the programs are not in place: nothing was scheduled
  bool scheduled = false;         // every task confirmed present
  bool shortcut = false;          // the status window's launcher was made
  std::optional<int> first_sync;  // the first sync's exit code, when it ran to an end
  std::string first_sync_error;
};

class WizardModel {
 public:
  explicit WizardModel(WizardOptions options = {});
  ~WizardModel();
  WizardModel(const WizardModel&) = delete;
  WizardModel& operator=(const WizardModel&) = delete;

  // ---- Hooks, set by the face before start() ----
  void on_changed(std::function<void()> fn);       // UI thread, after the view changed
  void on_job_finished(std::function<void()> fn);  // a job's thread: wake the UI, pump()
  void on_close(std::function<void()> fn);         // UI thread: close the window
  void on_open_status(std::function<void()> fn);   // UI thread: hand over to Status

  // Reads an earlier setup and shows the Welcome step.
  void start();

  const WizardView& view() const { return view_; }

  // ---- Events (UI thread); none lets an error escape ----
  void next();
  void back();
  void key_changed(const std::string& text);
  void folder_changed(const std::string& text);
  void folder_chosen(const std::string& path);  // from the face's folder dialog
  void dest_changed(const std::string& text);
  void dest_chosen(const std::string& path);
  void check_key();
  void test_folder();
  void choose_preset(int index);
  // Starts the install; the face calls it once the Install step is on the
  // screen. Any later call does nothing.
  void install();
  void finish();       // Done: close the wizard
  void open_status();  // Done: "Open Quillfeed Status"

  // ---- Jobs ----
  void pump();
  bool jobs_running() const;
  void settle();
  // Whether the window may close now: not while the install and the first
  // sync after it run, which a close would leave half done. The faces refuse
  // every close while this is false (the close button and Alt+F4; Esc too in
  // the Win32 face, the only one that closes on it).
  bool may_close() const;

  // ---- State, for the faces' tests ----
  const WizardOptions& options() const { return options_; }
  int step() const { return view_.step; }
  const std::optional<std::string>& key() const { return key_; }
  const std::optional<synckey::Payload>& key_payload() const { return key_payload_; }
  const std::string& folder() const { return folder_; }
  const std::optional<snapshot::ProbeResult>& probe() const { return probe_; }
  const std::vector<std::string>& times() const { return times_; }
  const std::string& install_dir() const { return install_dir_; }
  const std::optional<config::Document>& existing() const { return existing_; }
  bool installed() const { return installed_; }
  const InstallOutcome& outcome() const { return outcome_; }
  int checks_running() const { return checks_running_; }
  int claims_sent() const { return claims_sent_; }

 private:
  struct Jobs;
  void changed();
  // Runs `event`, turning an escaping error into the view's error text.
  void guarded(const std::function<void()>& event, bool pressed = true);
  bool double_click(int button);
  void show();
  void busy(bool on, const std::string& hint = "");
  void existing_setup();
  // The spread window in minutes: the existing settings', else the default.
  long long spread_minutes() const;
  bool settle_install_dir();
  void run_install();
  void installed_programs(worker::Job& job);
  void first_sync_done(worker::Job& job);
  void take_lines();
  void key_ok();
  void folder_ok();
  void show_preset();
  void done_texts();

  WizardOptions options_;
  std::unique_ptr<Jobs> jobs_;
  std::function<void()> on_changed_, on_job_finished_, on_close_, on_open_status_;
  WizardView view_;
  std::optional<std::string> key_;
  std::optional<synckey::Payload> key_payload_;
  std::string checked_key_text_;  // the entry text the good check was made for
  std::string folder_;
  std::optional<snapshot::ProbeResult> probe_;
  std::string checked_folder_text_;
  std::vector<std::string> times_ = DEFAULT_TIMES;
  std::string install_dir_;
  std::optional<config::Document> existing_;
  bool install_started_ = false;
  bool installed_ = false;
  InstallOutcome outcome_;
  int check_ = 0;
  int checks_running_ = 0;
  int claims_sent_ = 0;
  std::vector<std::pair<std::string, std::string>> redeemed_;  // install code -> Sync Key
  std::array<std::chrono::steady_clock::time_point, 3> last_press_{};
};

}  // namespace quillfeed::wizard
