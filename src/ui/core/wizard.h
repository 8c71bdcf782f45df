// The setup wizard: six steps from nothing to a scheduled, working sync. The
// Sync Key and SoftTrade steps are gates (a live connection, a real read of
// the company folder); nothing is saved or scheduled before the Install step.
#pragma once

#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/run.h"
#include "snapshot/reader.h"
#include "tenant/config.h"
#include "tenant/synckey.h"
#include "ui/install.h"
#include "ui/status.h"
#include "ui/theme.h"
#include "ui/worker.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QVBoxLayout;
class QWidget;

namespace quillfeed::wizard {

inline const std::array<QString, 6> STEPS = {"Welcome",  "Sync Key", "SoftTrade",
                                             "Schedule", "Install",  "Done"};
enum Step { WELCOME, SYNC_KEY, SOFTTRADE, SCHEDULE, INSTALL, DONE };

inline const std::vector<std::string> DEFAULT_TIMES = {"12:00", "15:00", "18:00"};

struct Preset {
  QString label;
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

class Wizard {
 public:
  static inline const std::array<QString, 6> SUBTITLES = {
      "A one-minute setup. Your books are only ever read.",
      "Enter the install code you were sent.",
      "Point us at your SoftTrade company folder.",
      "How often should your data be sent?",
      "Setting up and running the first sync.",
      ""};

  // `form` decides names, launcher and scheduler; `timings` are those of the
  // first sync, run in this process.
  explicit Wizard(Form form = native_form(), run::Timings timings = {});
  ~Wizard();
  Wizard(const Wizard&) = delete;
  Wizard& operator=(const Wizard&) = delete;

  // Shows the window and runs the event loop until the window (or the status
  // window it hands over to) is closed.
  int run();

  void show();
  void back();
  void next();
  void busy(bool on, const QString& text = "");
  void clear();

  void s_welcome();
  void s_key();
  void s_folder();
  void s_schedule();
  void s_install();
  void s_done();

  // One line to the install log box and to setup.log.
  void say(const std::string& message);

  // ---- State and widgets, for the program and its tests ----
  QWidget* root() const { return root_.get(); }
  int step() const { return step_; }
  const std::optional<std::string>& key() const { return key_; }
  const std::optional<synckey::Payload>& key_payload() const { return key_payload_; }
  const std::string& folder() const { return folder_; }
  const std::optional<reader::ProbeResult>& probe() const { return probe_; }
  const std::vector<std::string>& times() const { return times_; }
  const std::string& install_dir() const { return install_dir_; }
  const std::optional<config::Document>& existing() const { return existing_; }
  bool installed() const { return installed_; }
  // Key checks and folder tests whose outcome has not come back yet.
  int checks_running() const { return checks_running_; }
  status::StatusWindow* status_window() const { return status_.get(); }

  theme::RoundButton* next_button() const { return next_button_; }
  theme::RoundButton* back_button() const { return back_button_; }
  theme::Rail* rail() const { return rail_; }
  QString title() const;
  QString subtitle() const;
  QString hint() const;
  QWidget* body() const { return body_; }
  // The texts of the body's labels, top to bottom.
  std::vector<QString> body_texts() const;
  QLineEdit* key_entry() const { return key_entry_; }
  QLineEdit* folder_entry() const { return folder_entry_; }
  QLineEdit* dest_entry() const { return dest_entry_; }
  QLabel* message() const { return message_; }  // the current step's message line
  const std::vector<QRadioButton*>& choices() const { return choices_; }
  QPlainTextEdit* log_box() const { return log_box_; }
  theme::RoundButton* step_button() const { return step_button_; }  // the step's own button

 private:
  void check_key();
  void test_folder();
  void browse();
  void pick_times();
  void browse_dest();
  void do_install();
  void open_status();
  void existing_setup();
  void build_chrome();
  void show_message(const QString& text, const char* colour);
  // Starts watching a check's job; its outcome reaches on_done only while the
  // check is the newest one on the step that started it.
  void watch_check(std::shared_ptr<worker::Job> job, std::function<void(worker::Job&)> on_done);
  void connected(worker::Job& job);
  void key_ok();
  void folder_tested(worker::Job& job);
  void folder_ok();
  // Creates and confirms the tasks, asking for administrator rights when needed.
  void schedule_tasks(const std::string& agent);
  void install_finished(worker::Job& job);
  bool settle_install_dir();
  QString guess_folder() const;
  void show_line(const std::string& line);
  QLabel* add_label(const QString& text, theme::FontName font, const char* colour, int above = 0,
                    int below = 0);
  void add_row(QWidget* row, int above, int below);
  // An entry across the free width with a "Browse" button beside it.
  QLineEdit* entry_row(const QString& text, std::function<void()> browse, int margin);

  Form form_;
  run::Timings timings_;
  std::unique_ptr<QWidget> root_;
  int step_ = 0;
  std::optional<std::string> key_;
  std::optional<synckey::Payload> key_payload_;
  std::string folder_;
  std::optional<reader::ProbeResult> probe_;
  std::vector<std::string> times_ = DEFAULT_TIMES;
  std::string install_dir_;
  std::optional<config::Document> existing_;
  bool installed_ = false;
  // Counts checks and step changes: a check's outcome is shown only while it
  // is the newest one on the step that started it.
  int check_ = 0;
  int checks_running_ = 0;
  std::unique_ptr<status::StatusWindow> status_;

  theme::Rail* rail_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QWidget* body_ = nullptr;
  QVBoxLayout* body_layout_ = nullptr;
  theme::RoundButton* back_button_ = nullptr;
  theme::RoundButton* next_button_ = nullptr;
  QLabel* hint_ = nullptr;

  QLineEdit* key_entry_ = nullptr;
  QLineEdit* folder_entry_ = nullptr;
  QLineEdit* dest_entry_ = nullptr;
  QLabel* message_ = nullptr;
  std::vector<QRadioButton*> choices_;
  QPlainTextEdit* log_box_ = nullptr;
  theme::RoundButton* step_button_ = nullptr;
};

}  // namespace quillfeed::wizard
