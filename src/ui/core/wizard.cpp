#include "ui/wizard.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cctype>

#include "platform/text.h"
#include "run/marker.h"
#include "tenant/claim.h"
#include "tenant/pg.h"

namespace quillfeed::wizard {

namespace fs = std::filesystem;
using namespace theme;

namespace {

constexpr int INSTALL_DELAY_MS = 250;
constexpr std::size_t ERROR_CHARS = 300;
const std::string RULE(60, '=');

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string first_line(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  std::string line = text.substr(begin, text.find_first_of("\r\n", begin) - begin);
  line.erase(line.find_last_not_of(" \t") + 1);
  return line;
}

// The first `count` characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  return QString::fromStdString(text).left(static_cast<qsizetype>(count)).toStdString();
}

// What the user is told when the test connection failed.
QString connection_problem(const std::string& error) {
  const std::string text = text::lower(error);
  if (text.find("password authentication") != std::string::npos)
    return "The key was not accepted. It may have been replaced -- ask us for a new one.";
  if (text.find("could not translate") != std::string::npos ||
      text.find("timeout") != std::string::npos)
    return "Could not reach the internet. Check this PC's connection.";
  const std::string line = first_line(error);
  return q(line.empty() ? "connection failed" : line);
}

std::string folder_part(const std::string& path) {
  const auto at = path.find_last_of("\\/");
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

void set_colour(QLabel* label, const char* colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, QColor(colour));
  label->setPalette(palette);
}

}  // namespace

Wizard::Wizard(Form form, run::Timings timings)
    : form_(std::move(form)), timings_(std::move(timings)) {
  root_.reset(window("Quillfeed Setup", 900, 620));
  install_dir_ = form_.install_dir;
  existing_setup();
  build_chrome();
  show();
}

Wizard::~Wizard() = default;

int Wizard::run() {
  root_->show();
  return QApplication::exec();
}

void Wizard::existing_setup() {
  try {
    existing_ = config::load();
  } catch (const std::exception&) {
    existing_.reset();
    return;
  }
  folder_ = existing_->folder();
  times_ = existing_->times();
  if (times_.empty()) times_ = DEFAULT_TIMES;
  if (!existing_->agent_path().empty()) install_dir_ = folder_part(existing_->agent_path());
  try {
    const auto& e = *existing_;
    key_ = synckey::encode(e.slug(), e.name(), e.role(), e.password, e.ref(), e.host());
  } catch (const std::exception&) {
    key_.reset();
  }
}

// ---- Frame ----------------------------------------------------------------------

void Wizard::build_chrome() {
  auto* columns = new QHBoxLayout(root_.get());
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  rail_ = new Rail(root_.get(), std::vector<QString>(STEPS.begin(), STEPS.end()), 228, 640);
  // Drawn for 640 pixels, shown at whatever height the window has.
  rail_->setMinimumHeight(0);
  rail_->setMaximumHeight(QWIDGETSIZE_MAX);
  columns->addWidget(rail_);

  auto* right = new QVBoxLayout;
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(0);
  auto* heading = new QVBoxLayout;
  heading->setContentsMargins(34, 26, 34, 0);
  heading->setSpacing(0);
  title_ = label(root_.get(), "", DISPLAY, INK);
  subtitle_ = label(root_.get(), "", BODY, DIM);
  heading->addWidget(title_);
  heading->addSpacing(6);
  heading->addWidget(subtitle_);
  right->addLayout(heading);

  body_ = new QWidget(root_.get());
  body_layout_ = new QVBoxLayout(body_);
  body_layout_->setContentsMargins(0, 0, 0, 0);
  body_layout_->setSpacing(0);
  auto* body_row = new QHBoxLayout;
  body_row->setContentsMargins(34, 16, 34, 0);
  body_row->addWidget(body_);
  right->addLayout(body_row, 1);

  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(34, 20, 34, 20);
  footer->setSpacing(0);
  back_button_ = new RoundButton(
      root_.get(), "Back", [this] { back(); }, RoundButton::Kind::ghost);
  next_button_ = new RoundButton(
      root_.get(), "Next", [this] { next(); }, RoundButton::Kind::primary);
  hint_ = label(root_.get(), "", SMALL, FAINT);
  footer->addWidget(back_button_);
  footer->addStretch();
  footer->addSpacing(14);
  footer->addWidget(hint_);
  footer->addSpacing(14);
  footer->addWidget(next_button_);
  right->addLayout(footer);

  auto* rule = new QFrame(root_.get());
  rule->setFixedHeight(1);
  rule->setAutoFillBackground(true);
  QPalette line = rule->palette();
  line.setColor(QPalette::Window, QColor(LINE));
  rule->setPalette(line);
  right->addWidget(rule);
  columns->addLayout(right, 1);
}

void Wizard::clear() {
  // Widgets go later, not now: the press that changes the step may have come
  // from one of them.
  const QObjectList children = body_->children();  // a copy: the loop takes them away
  for (QObject* child : children) {
    if (child == body_layout_) continue;
    if (auto* widget = qobject_cast<QWidget*>(child)) {
      widget->hide();
      widget->setParent(nullptr);  // the widget's own form, which also leaves the layout
    } else {
      child->setParent(nullptr);
    }
    child->deleteLater();
  }
  while (QLayoutItem* item = body_layout_->takeAt(0)) {
    delete item->layout();
    delete item;
  }
  key_entry_ = folder_entry_ = dest_entry_ = nullptr;
  message_ = nullptr;
  choices_.clear();
  log_box_ = nullptr;
  step_button_ = nullptr;
}

void Wizard::show() {
  ++check_;  // an outcome still on its way belongs to the step being left
  clear();
  title_->setText(STEPS[step_]);
  subtitle_->setText(SUBTITLES[step_]);
  rail_->draw(step_);
  back_button_->configure_state(step_ > 0);
  next_button_->configure_state(true);
  next_button_->set_text("Next");
  next_button_->set_kind(RoundButton::Kind::primary);
  next_button_->set_command([this] { next(); });
  hint_->clear();
  switch (step_) {
    case WELCOME:
      s_welcome();
      break;
    case SYNC_KEY:
      s_key();
      break;
    case SOFTTRADE:
      s_folder();
      break;
    case SCHEDULE:
      s_schedule();
      break;
    case INSTALL:
      s_install();
      break;
    case DONE:
      s_done();
      break;
  }
  // Steps sit at the top of the body; only the install log takes all of it.
  if (step_ != INSTALL) body_layout_->addStretch(1);
}

void Wizard::back() {
  if (step_ <= 0) return;
  --step_;
  show();
}

void Wizard::next() {
  if (step_ == SCHEDULE && !settle_install_dir()) return;
  if (step_ < DONE) {
    ++step_;
    show();
  }
}

void Wizard::busy(bool on, const QString& text) {
  next_button_->configure_state(!on);
  hint_->setText(text);
}

bool Wizard::settle_install_dir() {
  const std::string typed = dest_entry_ ? dest_entry_->text().toStdString() : install_dir_;
#ifdef _WIN32
  constexpr bool windows_paths = true;
#else
  constexpr bool windows_paths = false;
#endif
  const std::string folder = install_folder_for(typed, form_.install_dir, windows_paths);
  try {
    check_writable(path_of(folder));
  } catch (const std::exception& error) {
    show_message(q("Cannot write to " + folder + "\n(" + error.what() + ") - pick another folder."),
                 RED);
    return false;
  }
  install_dir_ = folder;
  return true;
}

QLabel* Wizard::add_label(const QString& text, FontName font, const char* colour, int above,
                          int below) {
  if (above) body_layout_->addSpacing(above);
  QLabel* added = label(body_, text, font, colour);
  body_layout_->addWidget(added);
  if (below) body_layout_->addSpacing(below);
  return added;
}

void Wizard::add_row(QWidget* row, int above, int below) {
  body_layout_->addSpacing(above);
  body_layout_->addWidget(row);
  body_layout_->addSpacing(below);
}

QLineEdit* Wizard::entry_row(const QString& text, std::function<void()> browse, int margin) {
  auto* row = new QWidget(body_);
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(0);
  QLineEdit* field = entry(row);
  field->setText(text);
  row_layout->addWidget(field, 1);
  row_layout->addSpacing(10);
  row_layout->addWidget(
      new RoundButton(row, "Browse", std::move(browse), RoundButton::Kind::ghost, 104));
  add_row(row, margin, margin);
  return field;
}

void Wizard::show_message(const QString& text, const char* colour) {
  if (!message_) return;
  message_->setText(text);
  set_colour(message_, colour);
}

// ---- Welcome ------------------------------------------------------------------

void Wizard::s_welcome() {
  add_label(
      "This connects your SoftTrade data to your online dashboards,\nso they stay current without "
      "anyone remembering to do it.",
      BODY, DIM);
  const auto add_card = [this](const char* accent, const QString& heading, const QString& text,
                               int above, int below) {
    auto [outer, inner] = card(body_, accent);
    auto* lines = new QVBoxLayout(inner);
    lines->setContentsMargins(16, 14, 16, 14);
    lines->setSpacing(0);
    lines->addWidget(label(inner, heading, H2, accent, QColor(PANEL)));
    lines->addSpacing(5);
    lines->addWidget(label(inner, text, BODY, DIM, QColor(PANEL)));
    add_row(outer, above, below);
  };
  add_card(ACCENT, "SoftTrade is only ever READ",
           "Every file is copied first and the copy is read. Your books are\nnever opened for "
           "writing and nothing in them is changed.",
           18, 18);
  if (existing_) {
    const auto or_unknown = [](const std::string& text) { return text.empty() ? "?" : text; };
    add_card(AMBER, "This PC is already set up",
             q("Syncing:   " + or_unknown(existing_->name()) +
               "\nFrom:      " + or_unknown(existing_->folder()) +
               "\nAt:        " + text::join(existing_->times(), ", ") +
               "\n\nContinuing replaces this. Your settings are filled in\nalready, so you can "
               "change just what you need."),
             0, 0);
    next_button_->set_text("Replace setup");
  } else {
    add_label("\nYou will need the Sync Key we sent you. It takes about a minute.", BODY, DIM);
    next_button_->set_text("Start");
  }
}

// ---- Sync Key -----------------------------------------------------------------

void Wizard::s_key() {
  add_label(
      "\nEnter the 6-character install code you were sent.\n(A full Sync Key starting with QF1. "
      "also works.)\n",
      BODY, DIM);
  key_entry_ = entry(body_);
  // A whole Sync Key carries the tenant's password.
  key_entry_->setEchoMode(QLineEdit::Password);
  if (key_) key_entry_->setText(q(*key_));
  add_row(key_entry_, 6, 6);
  step_button_ = new RoundButton(body_, "Check this key", [this] { check_key(); });
  add_row(step_button_, 12, 12);
  body_layout_->setAlignment(step_button_, Qt::AlignLeft);
  message_ = add_label("", BODY, DIM, 6, 6);
  next_button_->configure_state(key_payload_.has_value());
  if (key_payload_) key_ok();
}

void Wizard::check_key() {
  const std::string text = key_entry_->text().trimmed().toStdString();
  key_payload_.reset();
  next_button_->configure_state(false);
  std::string key_text = text;
  synckey::Payload payload;
  try {
    if (synckey::looks_like_claim(text)) {
      show_message("Checking that code ...", DIM);
      // The exchange below blocks this thread; the message must be on screen first.
      message_->repaint();
      key_text = synckey::redeem_claim(text);
    }
    payload = synckey::decode(key_text);
  } catch (const synckey::InvalidKey& error) {
    show_message(q(error.what()), RED);
    return;
  }
  show_message("Key looks right. Connecting...", DIM);
  busy(true, "connecting");
  auto job = std::make_shared<worker::Job>([payload] {
    pg::Connection conn = synckey::connect(payload);
    const pg::Result result = conn.exec("select current_user");
    std::string user = result.text(0, 0);
    conn.close();
    return user;
  });
  watch_check(job, [this, key_text, payload](worker::Job& done) {
    if (!done.error()) {
      key_ = key_text;
      key_payload_ = payload;
    }
    connected(done);
  });
}

void Wizard::connected(worker::Job& job) {
  busy(false);
  if (job.error()) {
    next_button_->configure_state(false);
    show_message(connection_problem(job.error()->text), RED);
    return;
  }
  key_ok();
}

void Wizard::key_ok() {
  show_message(q("Connected. This PC will sync data for:\n\n    " + key_payload_->name +
                 "\n\nIf that is not your business, stop and tell us."),
               GREEN);
  next_button_->configure_state(true);
}

// ---- SoftTrade ----------------------------------------------------------------

QString Wizard::guess_folder() const {
  try {
    const auto found = reader::find_folder();
    return found ? q(native_path(text_of(*found))) : QString();
  } catch (const std::exception&) {
    return {};
  }
}

void Wizard::s_folder() {
  add_label(
      "\nPick the company folder itself - the one containing AcMast.mdb.\nIt usually ends in "
      "something like  \\ZUVO\\001\n",
      BODY, DIM);
  folder_entry_ = entry_row(
      folder_.empty() ? guess_folder() : q(folder_), [this] { browse(); }, 6);
  step_button_ = new RoundButton(body_, "Test this folder", [this] { test_folder(); });
  add_row(step_button_, 12, 12);
  body_layout_->setAlignment(step_button_, Qt::AlignLeft);
  message_ = add_label("", BODY, DIM, 6, 6);
  next_button_->configure_state(probe_.has_value());
  if (probe_) folder_ok();
}

void Wizard::browse() {
  const QString chosen = QFileDialog::getExistingDirectory(
      root_.get(), "Select the SoftTrade company folder", folder_entry_->text());
  if (!chosen.isEmpty()) folder_entry_->setText(q(native_path(chosen.toStdString())));
}

void Wizard::test_folder() {
  const std::string folder = folder_entry_->text().trimmed().toStdString();
  probe_.reset();
  next_button_->configure_state(false);
  show_message("Opening your SoftTrade files... this can take a minute.", DIM);
  busy(true, "reading SoftTrade");
  auto job = std::make_shared<worker::Job>([folder] { return reader::probe(folder); });
  watch_check(job, [this](worker::Job& done) { folder_tested(done); });
}

void Wizard::watch_check(std::shared_ptr<worker::Job> job,
                         std::function<void(worker::Job&)> on_done) {
  const int check = ++check_;
  ++checks_running_;
  worker::watch(root_.get(), std::move(job),
                [this, check, on_done = std::move(on_done)](worker::Job& done) {
                  --checks_running_;
                  if (check == check_) on_done(done);
                });
}

void Wizard::folder_tested(worker::Job& job) {
  busy(false);
  if (job.error()) {
    next_button_->configure_state(false);
    show_message(q(first_chars(job.error()->text, ERROR_CHARS)), RED);
    return;
  }
  const auto result = std::any_cast<reader::ProbeResult>(job.result());
  if (!result.ok) {
    next_button_->configure_state(false);
    show_message(q(result.error.value_or("")), RED);
    return;
  }
  folder_ = result.folder;
  probe_ = result;
  folder_ok();
}

void Wizard::folder_ok() {
  const auto& p = *probe_;
  show_message(q("Read successfully.\n\n    " + std::to_string(p.tables) + " tables, " +
                 status::thousands(p.rows) +
                 " rows\n    Most recent transaction: " + p.data_to.value_or("unknown") +
                 "\n    Read using: " + p.engine.value_or("") + "\n\nNothing was changed."),
               GREEN);
  next_button_->configure_state(true);
}

// ---- Schedule -----------------------------------------------------------------

void Wizard::s_schedule() {
  add_label(
      "\nMost businesses use three times a day. This PC must be switched\non at those times; a "
      "missed run catches up automatically.\n",
      BODY, DIM);
  auto* group = new QButtonGroup(body_);
  const QString style =
      QString(
          "QRadioButton { color: %1; background-color: %2; border: none; outline: none;"
          " padding: 7px 6px; }"
          " QRadioButton:hover { color: %3; }"
          " QRadioButton::indicator:checked { background-color: %4; border: 2px solid %3;"
          " border-radius: 7px; width: 10px; height: 10px; }"
          " QRadioButton::indicator:unchecked { background-color: %2; border: 2px solid %5;"
          " border-radius: 7px; width: 10px; height: 10px; }")
          .arg(INK, BG, ACCENT, PANEL_HI, LINE);
  const auto selected = std::find_if(PRESETS.begin(), PRESETS.end(),
                                     [this](const Preset& p) { return p.times == times_; });
  const std::size_t chosen = selected == PRESETS.end() ? 0 : selected - PRESETS.begin();
  for (std::size_t i = 0; i < PRESETS.size(); ++i) {
    auto* choice = new QRadioButton("  " + PRESETS[i].label, body_);
    choice->setFont(font(BODY));
    choice->setStyleSheet(style);
    choice->setFocusPolicy(Qt::NoFocus);
    choice->setChecked(i == chosen);
    group->addButton(choice, static_cast<int>(i));
    choices_.push_back(choice);
    add_row(choice, 2, 2);
  }
  QObject::connect(group, &QButtonGroup::idClicked, body_, [this](int) { pick_times(); });
  message_ = add_label("", SMALL, FAINT, 14, 0);
  pick_times();
  add_label("\nInstall the program to:", BODY, DIM, 16, 2);
  dest_entry_ = entry_row(
      q(install_dir_), [this] { browse_dest(); }, 2);
  add_label(
      "The daily sync runs from this folder, so pick a permanent place on a\nfixed disk - not "
      "Desktop, Downloads or a USB drive.",
      SMALL, FAINT, 4, 0);
}

void Wizard::pick_times() {
  for (std::size_t i = 0; i < choices_.size(); ++i)
    if (choices_[i]->isChecked()) times_ = PRESETS[i].times;
  std::vector<std::string> late;
  for (const auto& time : times_)
    if (time < WINDOW_START || time > WINDOW_END) late.push_back(time);
  if (!late.empty()) {
    show_message(q("Note: " + text::join(late, ", ") +
                   " falls outside the hours our servers process data\n(" + WINDOW_START + " to " +
                   WINDOW_END + "). Those uploads are picked up the next morning."),
                 AMBER);
  } else {
    show_message(q("Selected: " + text::join(times_, ", ")), FAINT);
  }
}

void Wizard::browse_dest() {
  const QString chosen = QFileDialog::getExistingDirectory(
      root_.get(), "Where should Quillfeed live?", dest_entry_->text());
  if (!chosen.isEmpty()) dest_entry_->setText(q(native_path(chosen.toStdString())));
}

// ---- Install ------------------------------------------------------------------

void Wizard::s_install() {
  log_box_ = logbox(body_, 15);
  body_layout_->addSpacing(10);
  body_layout_->addWidget(log_box_, 1);
  body_layout_->addSpacing(10);
  next_button_->configure_state(false);
  back_button_->configure_state(false);
  QTimer::singleShot(INSTALL_DELAY_MS, log_box_, [this] { do_install(); });
}

void Wizard::show_line(const std::string& line) {
  if (!log_box_) return;
  append(log_box_, q(line));
  // The install holds the UI thread between lines; draw this one now.
  root_->repaint();
}

void Wizard::say(const std::string& message) {
  show_line(message);
  append_setup_log(message);
}

void Wizard::do_install() {
  const LogFn log = [this](const std::string& line) { say(line); };
  say(RULE);
  say(std::string("Quillfeed setup  (administrator: ") + (form_.is_admin() ? "yes" : "NO") + ")");

  say("Saving settings ...");
  fs::path saved;
  try {
    saved = config::save(key_.value_or(""), folder_, times_, {}, text_of(agent_exe(form_)));
  } catch (const std::exception& error) {
    say(std::string("FAILED to save settings: ") + error.what());
    return;
  }
  say("  saved to " + text_of(saved));
  say("  your key is encrypted for this PC only");
  say("");
  say("");

  if (existing_) {
    try {
      const auto tasks = form_.existing();
      if (!tasks.empty())
        say("Removing the previous schedule (" + std::to_string(tasks.size()) + " task(s)) ...");
    } catch (const std::exception&) {
      // The schedule is made anew below whatever was there.
    }
  }
  say("Clearing anything left running ...");
  form_.kill_running_agents(log);
  form_.enable_task_history(log);

  say("");
  say("Installing the program ...");
  const bool copied = install_binaries(log, path_of(install_dir_), form_);
  fs::path agent_folder = path_of(install_dir_);
  if (!copied) {
    try {
      agent_folder = program_folder();
    } catch (const std::exception&) {
      // Without its own location the agent can only be where it was to be installed.
    }
  }
  const fs::path agent = agent_folder / form_.agent_name();

  try {
    auto members = config::read_members(saved);
    members["agent_path"] = text_of(agent);
    config::write_members(saved, members);
  } catch (const std::exception& error) {
    say(std::string("  note: could not update the recorded path: ") + error.what());
  }

  say("");
  say("Creating the schedule ...");
  try {
    schedule_tasks(text_of(agent));
  } catch (const std::exception& error) {
    say(std::string("  note: ") + error.what());
    say("");
    say("  SYNCING WILL NOT HAPPEN AUTOMATICALLY.");
    say("  Use 'Sync now' in Quillfeed Status, or tell us.");
  }

  say("");
  say("Running the first sync now. This can take a few minutes ...");
  busy(true, "first sync running");
  auto job = std::make_shared<worker::Job>([timings = timings_] { return run::sync({}, timings); });
  worker::watch(root_.get(), job, [this](worker::Job& done) { install_finished(done); });
}

void Wizard::schedule_tasks(const std::string& agent) {
  if (form_.is_admin()) {
    const auto registration = form_.apply(agent, times_);
    for (const auto& error : registration.errors) say("  note: " + error);
    say("  running as: " + registration.ran_as);
    const auto verification = form_.verify(times_);
    say("  " + std::to_string(verification.present.size()) + " of " +
        std::to_string(times_.size()) + " scheduled task(s) confirmed present");
    for (const auto& name : verification.missing) say("    MISSING: " + name);
    if (!verification.ok) {
      say("");
      say("  SYNCING WILL NOT HAPPEN AUTOMATICALLY.");
      say("  Use 'Sync now' in Quillfeed Status, or tell us.");
    }
  } else {
    say("  This needs administrator rights. Windows will ask you now -");
    say("  please click Yes. (It is only needed to create the schedule.)");
    const auto elevated = form_.apply_elevated(agent, times_);
    say("  " + elevated.message);
    if (!elevated.ok) {
      say("");
      say("  WITHOUT THIS, SYNCING WILL NOT HAPPEN AUTOMATICALLY.");
      say("  Close this and re-run setup with 'Run as administrator',");
      say("  or press Sync now in Quillfeed Status each day.");
    }
  }
}

void Wizard::install_finished(worker::Job& job) {
  busy(false);
  if (job.error()) {
    show_line("");
    show_line("First sync failed: " + first_chars(job.error()->text, ERROR_CHARS));
    show_line("Setup is still complete -- the next scheduled run will retry.");
  } else if (std::any_cast<int>(job.result()) == run::EXIT_DONE) {
    show_line("");
    show_line("First sync finished successfully.");
  } else {
    show_line("");
    show_line("First sync did not complete. Open Quillfeed Status for details.");
  }
  installed_ = true;
  next_button_->set_text("Finish");
}

// ---- Done ---------------------------------------------------------------------

void Wizard::s_done() {
  add_label("You're all set", H1, ACCENT);
  const std::string name = key_payload_ ? key_payload_->name : "";
  add_label(q("\n" + name + " will now sync automatically at:\n\n    " + text::join(times_, ", ") +
              "\n\nYou can close this window. To check on it later, open\n\"Quillfeed Status\" "
              "from the Start Menu.\n"),
            BODY, DIM);
  step_button_ = new RoundButton(
      body_, "Open Quillfeed Status", [this] { open_status(); }, RoundButton::Kind::primary);
  add_row(step_button_, 14, 14);
  body_layout_->setAlignment(step_button_, Qt::AlignLeft);
  next_button_->set_text("Close");
  next_button_->set_command([this] { root_->close(); });
  back_button_->configure_state(false);
}

void Wizard::open_status() {
  status_ = std::make_unique<status::StatusWindow>(timings_);
  status_->root()->show();
  // The press that got here came from a widget of this window.
  QWidget* wizard_window = root_.release();
  wizard_window->hide();
  wizard_window->deleteLater();
}

// ---- Inspection -----------------------------------------------------------------

QString Wizard::title() const { return title_->text(); }
QString Wizard::subtitle() const { return subtitle_->text(); }
QString Wizard::hint() const { return hint_->text(); }

std::vector<QString> Wizard::body_texts() const {
  std::vector<QString> texts;
  for (auto* label : body_->findChildren<QLabel*>()) texts.push_back(label->text());
  return texts;
}

}  // namespace quillfeed::wizard
