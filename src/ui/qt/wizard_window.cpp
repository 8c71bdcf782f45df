/*
 * Builds the Qt setup wizard around a WizardModel: a fixed frame of step rail, heading, body and
 * footer, whose body is torn down and rebuilt whenever the model's step changes. The constructor
 * makes the window, installs a close guard that asks the model, and builds the frame. It then
 * registers render, close and open-status callbacks and a pump timer, and starts the model last.
 * render reads the whole WizardView on each change; the pointers for step widgets are null when
 * the current step has none, and render touches only those that exist. Presses, edits and choices
 * go to the model, which reports back through on_changed.
 */
#include "ui/qt/wizard_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

#include "ui/qt/poll.h"

namespace quillfeed::wizard {

using namespace theme;

namespace {

// Milliseconds between building the install step and calling model_.install().
constexpr int INSTALL_DELAY_MS = 250;

QString q(const std::string& text) { return QString::fromStdString(text); }

// Shows the model's text in an entry without telling the model back.
void show_text(QLineEdit* entry, const std::string& text) {
  // Steps that are not shown have null entries, which are skipped. Leaving equal text alone keeps
  // the cursor where the user is typing, and the blocker stops textChanged so the model does not
  // hear its own text back as an edit.
  if (!entry || entry->text() == q(text)) return;
  const QSignalBlocker quiet(entry);
  entry->setText(q(text));
}

// Refuses the window's close (its close button, Alt+F4, close()) while
// `allowed` says no.
class CloseGuard : public QObject {
 public:
  CloseGuard(QObject* parent, std::function<bool()> allowed)
      : QObject(parent), allowed_(std::move(allowed)) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Ignoring the event and returning true keeps the window open; every other event goes on to
    // normal handling.
    if (event->type() == QEvent::Close && !allowed_()) {
      event->ignore();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<bool()> allowed_;
};

// Fills only form and timings; every other option keeps its default.
WizardOptions options_for(install::Form form, run::Timings timings) {
  WizardOptions options;
  options.form = std::move(form);
  options.timings = std::move(timings);
  return options;
}

}  // namespace

Wizard::Wizard(install::Form form, run::Timings timings)
    : Wizard(options_for(std::move(form), std::move(timings))) {}

Wizard::Wizard(WizardOptions options) : model_(std::move(options)) {
  root_.reset(window("Quillfeed Setup", WIZARD_W, WIZARD_H));
  // The guard is a child of root_, so it goes with the window; the lambda asks the model at each
  // close attempt.
  root_->installEventFilter(new CloseGuard(root_.get(), [this] { return model_.may_close(); }));
  build_chrome();
  model_.on_changed([this] { render(); });
  model_.on_close([this] {
    // open_status releases root_, so this callback checks it before closing.
    if (root_) root_->close();
  });
  model_.on_open_status([this] { open_status(); });
  // The timer is a child of root_, and each tick pumps only while the model reports running jobs.
  worker::keep_pumping(root_.get(), [this] {
    if (model_.jobs_running()) model_.pump();
  });
  model_.start();
}

Wizard::~Wizard() = default;

int Wizard::run() {
  root_->show();
  return QApplication::exec();
}

// ---- Frame ----------------------------------------------------------------------

void Wizard::build_chrome() {
  auto* columns = new QHBoxLayout(root_.get());
  columns->setContentsMargins(0, 0, 0, 0);
  columns->setSpacing(0);
  // STEPS is copied into QStrings for the rail's labels.
  rail_ = new Rail(root_.get(), std::vector<QString>(STEPS.begin(), STEPS.end()), RAIL_WIDTH, 640);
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
      root_.get(), "Back", [this] { model_.back(); }, RoundButton::Kind::ghost);
  next_button_ = new RoundButton(
      root_.get(), "Next", [this] { model_.next(); }, RoundButton::Kind::primary);
  hint_ = label(root_.get(), "", SMALL, FAINT);
  footer->addWidget(back_button_);
  footer->addStretch();
  // The stretch pushes the hint and Next to the right and leaves Back alone at the left.
  footer->addSpacing(14);
  footer->addWidget(hint_);
  footer->addSpacing(14);
  footer->addWidget(next_button_);
  right->addLayout(footer);

  // A 1 px LINE rule closes the right column below the footer.
  auto* rule = new QFrame(root_.get());
  rule->setFixedHeight(1);
  rule->setAutoFillBackground(true);
  QPalette line = rule->palette();
  line.setColor(QPalette::Window, qcolor(LINE));
  rule->setPalette(line);
  right->addWidget(rule);
  columns->addLayout(right, 1);
}

// Empties the body for the next step. Every child except the body's layout is hidden, unparented
// and queued for deletion, and then the layout's items are removed. The step's widget pointers and
// log counter are reset so render skips widgets that no longer exist.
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
  // Removing an item leaves its widget alone; a nested layout is deleted here, while spacings and
  // stretches go with their items.
  while (QLayoutItem* item = body_layout_->takeAt(0)) {
    delete item->layout();
    delete item;
  }
  // These stay null until build_body sets the ones its step has; log_shown_ = 0 makes a new log
  // box replay the log from the start.
  key_entry_ = folder_entry_ = dest_entry_ = nullptr;
  message_ = nullptr;
  choices_.clear();
  log_box_ = nullptr;
  step_button_ = nullptr;
  done_title_ = done_text_ = nullptr;
  log_shown_ = 0;
}

// Spacing is added only when nonzero, unlike add_row, which always adds both.
QLabel* Wizard::add_label(const QString& text, FontName font, theme::Colour colour, int above,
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

// The entry takes the row's spare width beside a browse button fixed at 104 px; margin is the
// spacing above and below the row.
QLineEdit* Wizard::entry_row(std::function<void()> browse, int margin) {
  auto* row = new QWidget(body_);
  auto* row_layout = new QHBoxLayout(row);
  row_layout->setContentsMargins(0, 0, 0, 0);
  row_layout->setSpacing(0);
  QLineEdit* field = entry(row);
  row_layout->addWidget(field, 1);
  row_layout->addSpacing(10);
  row_layout->addWidget(
      new RoundButton(row, BROWSE_BUTTON, std::move(browse), RoundButton::Kind::ghost, 104));
  add_row(row, margin, margin);
  return field;
}

// The heading is in the card's accent colour and the text in DIM, both on PANEL to match the inner
// frame.
void Wizard::add_card(const Card& card, int above, int below) {
  auto [outer, inner] = theme::card(body_, card.accent);
  auto* lines = new QVBoxLayout(inner);
  lines->setContentsMargins(16, 14, 16, 14);
  lines->setSpacing(0);
  lines->addWidget(label(inner, q(card.heading), H2, card.accent, qcolor(PANEL)));
  lines->addSpacing(5);
  lines->addWidget(label(inner, q(card.text), BODY, DIM, qcolor(PANEL)));
  add_row(outer, above, below);
}

// ---- Steps --------------------------------------------------------------------

void Wizard::build_body(int step) {
  // clear comes first, so every step starts from an empty body with null step pointers.
  clear();
  const WizardView& view = model_.view();
  switch (step) {
    case WELCOME:
      add_label(WELCOME_TEXT, BODY, DIM);
      // Only the first card gets 18 px above and below, so later cards stack directly under it.
      for (std::size_t i = 0; i < view.cards.size(); ++i) {
        const bool first = i == 0;
        add_card(view.cards[i], first ? 18 : 0, first ? 18 : 0);
      }
      if (!view.welcome_note.empty()) add_label(q(view.welcome_note), BODY, DIM);
      break;
    case SYNC_KEY:
      add_label(KEY_TEXT, BODY, DIM);
      key_entry_ = entry(body_);
      // A whole Sync Key carries the tenant's password.
      key_entry_->setEchoMode(QLineEdit::Password);
      show_text(key_entry_, view.key_text);
      // show_text set the text before this connection was made, so the model's own key does not
      // come back as an edit; the connection ends when the entry is deleted.
      QObject::connect(key_entry_, &QLineEdit::textChanged, body_,
                       [this](const QString& text) { model_.key_changed(text.toStdString()); });
      add_row(key_entry_, 6, 6);
      step_button_ = new RoundButton(body_, CHECK_KEY_BUTTON, [this] { model_.check_key(); });
      add_row(step_button_, 12, 12);
      // Left alignment keeps the layout from stretching the button across the body.
      body_layout_->setAlignment(step_button_, Qt::AlignLeft);
      message_ = add_label("", BODY, DIM, 6, 6);
      break;
    case SOFTTRADE:
      add_label(FOLDER_TEXT, BODY, DIM);
      folder_entry_ = entry_row(
          [this] {
            // The chosen path goes to the model as returned, including an empty string when the
            // dialog is cancelled.
            const QString chosen = QFileDialog::getExistingDirectory(
                root_.get(), FOLDER_DIALOG_TITLE, folder_entry_->text());
            model_.folder_chosen(chosen.toStdString());
          },
          6);
      show_text(folder_entry_, view.folder_text);
      QObject::connect(folder_entry_, &QLineEdit::textChanged, body_,
                       [this](const QString& text) { model_.folder_changed(text.toStdString()); });
      step_button_ = new RoundButton(body_, TEST_FOLDER_BUTTON, [this] { model_.test_folder(); });
      add_row(step_button_, 12, 12);
      body_layout_->setAlignment(step_button_, Qt::AlignLeft);
      message_ = add_label("", BODY, DIM, 6, 6);
      break;
    case SCHEDULE: {
      add_label(SCHEDULE_TEXT, BODY, DIM);
      // The group is a child of body_, so clear() deletes it with the step's widgets; each
      // button's id is its preset index.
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
              .arg(INK.hex(), BG.hex(), ACCENT.hex(), PANEL_HI.hex(), LINE.hex());
      // No choice is checked here; render checks the one matching view.preset, so the selection
      // always comes from the model.
      for (std::size_t i = 0; i < PRESETS.size(); ++i) {
        auto* choice = new QRadioButton("  " + q(PRESETS[i].label), body_);
        choice->setFont(font(BODY));
        choice->setStyleSheet(style);
        choice->setFocusPolicy(Qt::NoFocus);
        group->addButton(choice, static_cast<int>(i));
        choices_.push_back(choice);
        add_row(choice, 2, 2);
      }
      // idClicked fires for user clicks but not for render's setChecked, so showing the model's
      // choice does not call choose_preset.
      QObject::connect(group, &QButtonGroup::idClicked, body_,
                       [this](int id) { model_.choose_preset(id); });
      message_ = add_label("", SMALL, FAINT, 14, 0);
      add_label(DEST_LABEL, BODY, DIM, 16, 2);
      dest_entry_ = entry_row(
          [this] {
            const QString chosen = QFileDialog::getExistingDirectory(root_.get(), DEST_DIALOG_TITLE,
                                                                     dest_entry_->text());
            model_.dest_chosen(chosen.toStdString());
          },
          2);
      show_text(dest_entry_, view.dest_text);
      QObject::connect(dest_entry_, &QLineEdit::textChanged, body_,
                       [this](const QString& text) { model_.dest_changed(text.toStdString()); });
      add_label(DEST_NOTE, SMALL, FAINT, 4, 0);
      break;
    }
    case INSTALL:
      log_box_ = logbox(body_, 15);
      body_layout_->addSpacing(10);
      body_layout_->addWidget(log_box_, 1);
      body_layout_->addSpacing(10);
      // A moment for the step to be drawn before the install begins.
      QTimer::singleShot(INSTALL_DELAY_MS, log_box_, [this] { model_.install(); });
      break;
    case DONE:
      done_title_ = add_label("", H1, ACCENT);
      done_text_ = add_label("", BODY, DIM);
      step_button_ = new RoundButton(
          body_, OPEN_STATUS_BUTTON, [this] { model_.open_status(); }, RoundButton::Kind::primary);
      add_row(step_button_, 14, 14);
      body_layout_->setAlignment(step_button_, Qt::AlignLeft);
      break;
  }
  // Steps sit at the top of the body; only the install log takes all of it.
  if (step != INSTALL) body_layout_->addStretch(1);
}

void Wizard::render() {
  // rendering_ drops a render that starts while another is running; root_ is null once open_status
  // has released it.
  if (!root_ || rendering_) return;
  rendering_ = true;
  const WizardView& view = model_.view();
  // The body and rail are rebuilt only when the step changes, and shown_step_ records the step on
  // screen.
  if (view.step != shown_step_) {
    shown_step_ = view.step;
    build_body(view.step);
    rail_->draw(view.step);
  }
  title_->setText(q(view.title));
  subtitle_->setText(q(view.subtitle));
  // When the view has an error, it replaces the hint and turns red.
  hint_->setText(q(view.error.empty() ? view.hint : view.error));
  set_colour(hint_, view.error.empty() ? FAINT : RED);
  if (back_button_->enabled() != view.back_enabled)
    back_button_->configure_state(view.back_enabled);
  if (next_button_->enabled() != view.next_enabled)
    next_button_->configure_state(view.next_enabled);
  if (next_button_->text() != q(view.next_text)) next_button_->set_text(q(view.next_text));
  // Entries that are not on the current step are null, and show_text skips them.
  show_text(key_entry_, view.key_text);
  show_text(folder_entry_, view.folder_text);
  show_text(dest_entry_, view.dest_text);
  if (message_) {
    message_->setText(q(view.message.text));
    set_colour(message_, view.message.colour);
  }
  for (std::size_t i = 0; i < choices_.size(); ++i)
    choices_[i]->setChecked(static_cast<int>(i) == view.preset);
  if (log_box_) {
    for (; log_shown_ < view.log.size(); ++log_shown_) append(log_box_, q(view.log[log_shown_]));
  }
  if (done_title_) {
    done_title_->setText(q(view.done_title));
    set_colour(done_title_, view.done_colour);
    done_text_->setText(q(view.done_text));
  }
  rendering_ = false;
}

// The status window is made and shown before the wizard hides. Releasing root_ leaves it null,
// which render and the close callback test, and deleteLater removes the widget once the press
// handler has returned.
void Wizard::open_status() {
  status_ = std::make_unique<status::StatusWindow>(model_.options().timings);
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

// Collects every QLabel under body_ in findChildren order, including card labels nested in frames
// and an empty message label.
std::vector<QString> Wizard::body_texts() const {
  std::vector<QString> texts;
  for (auto* label : body_->findChildren<QLabel*>()) texts.push_back(label->text());
  return texts;
}

}  // namespace quillfeed::wizard
