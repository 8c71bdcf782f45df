/*
 * Builds the Qt status window around a StatusModel and keeps it in step with the model's view. The
 * constructor builds the widgets, registers render as the model's change callback and a clipboard
 * writer, starts a timer that pumps the model's jobs on the UI thread, and only then starts the
 * model. render reads the whole StatusView each time and touches a widget only where its shown
 * state differs. Button presses and the timer go straight to the model, and the accessors at the
 * end read the widgets' texts back.
 */
#include "ui/qt/status_window.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/qt/poll.h"

namespace quillfeed::status {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// build() runs before on_changed and start() because render dereferences the widget pointers,
// which stay null until build has made them.
StatusWindow::StatusWindow(run::Timings timings) : model_(real_sources(std::move(timings))) {
  build();
  model_.on_changed([this] { render(); });
  model_.on_clipboard(
      [](const std::string& text) { QGuiApplication::clipboard()->setText(q(text)); });
  // The timer is a child of root_, so it stops when root_ is destroyed; each tick pumps only while
  // the model reports running jobs.
  worker::keep_pumping(root_.get(), [this] {
    if (model_.jobs_running()) model_.pump();
  });
  model_.start();
}

StatusWindow::~StatusWindow() = default;

// exec blocks until the application's event loop ends, and its exit code is run's result.
int StatusWindow::run() {
  root_->show();
  return QApplication::exec();
}

void StatusWindow::build() {
  using namespace theme;
  // root_ owns the top-level widget; everything built below is parented to it or to its children,
  // so Qt deletes them with it.
  root_.reset(window("Quillfeed Status", STATUS_W, STATUS_H));
  auto* layout = new QVBoxLayout(root_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QWidget(root_.get());
  header->setAutoFillBackground(true);
  QPalette panel = header->palette();
  panel.setColor(QPalette::Window, qcolor(PANEL));
  header->setPalette(panel);
  header->setFixedHeight(132);
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(22, 16, 22, 16);
  header_row->setSpacing(0);
  light_ = new Canvas(header, qcolor(PANEL));
  light_->setFixedSize(54, 54);
  header_row->addWidget(light_);
  header_row->addSpacing(18);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(0);
  headline_ = label(header, "", DISPLAY, INK);
  detail_ = label(header, "", BODY, DIM);
  // Long details wrap within the header instead of widening the window.
  detail_->setWordWrap(true);
  // An Ignored horizontal policy lets the label shrink below its text's width, and
  // height-for-width lets the layout give it the height the wrapped lines need.
  QSizePolicy wrapping(QSizePolicy::Ignored, QSizePolicy::Preferred);
  wrapping.setHeightForWidth(true);
  detail_->setSizePolicy(wrapping);
  client_ = label(header, "", SMALL, FAINT);
  client_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  lines->addStretch();
  lines->addWidget(headline_);
  lines->addSpacing(4);
  lines->addWidget(detail_);
  lines->addSpacing(4);
  lines->addWidget(client_);
  lines->addStretch();
  header_row->addLayout(lines, 1);
  layout->addWidget(header);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(22, 14, 22, 14);
  bar->setSpacing(0);
  sync_button_ = new RoundButton(
      root_.get(), "Sync now", [this] { model_.sync_now(); }, RoundButton::Kind::primary);
  logs_button_ = new RoundButton(root_.get(), "Open log folder", [this] { model_.open_logs(); });
  diag_button_ =
      new RoundButton(root_.get(), "Copy diagnostics", [this] { model_.copy_diagnostics(); });
  busy_ = label(root_.get(), "", SMALL, FAINT);
  bar->addWidget(sync_button_);
  bar->addSpacing(10);
  bar->addWidget(logs_button_);
  bar->addSpacing(10);
  bar->addWidget(diag_button_);
  bar->addStretch();
  bar->addWidget(busy_);
  layout->addLayout(bar);

  auto* title = label(root_.get(), "RECENT SYNCS", H2, FAINT);
  title->setContentsMargins(24, 4, 0, 0);
  layout->addWidget(title);

  history_ = logbox(root_.get(), 16);
  auto* history_row = new QHBoxLayout;
  history_row->setContentsMargins(22, 6, 22, 18);
  history_row->addWidget(history_);
  layout->addLayout(history_row, 1);
  // One render here fills the new widgets from the current view before any change callback is
  // registered.
  render();
}

// Draws a ring from 4 to 50 with a filled disc from 15 to 39, both centred at 27 in the 54 px
// canvas, and records the colour for light().
void StatusWindow::paint_dot(theme::Colour colour) {
  light_colour_ = qcolor(colour);
  light_->clear();
  light_->add_oval(QRectF(QPointF(4, 4), QPointF(50, 50)), std::nullopt, light_colour_, 3);
  light_->add_oval(QRectF(QPointF(15, 15), QPointF(39, 39)), light_colour_);
}

void StatusWindow::render() {
  const StatusView& view = model_.view();
  paint_dot(view.light);
  headline_->setText(q(view.headline));
  detail_->setText(q(view.detail));
  client_->setText(q(view.client_line));
  // When the view has an error, it takes the busy text's place and turns red; otherwise the busy
  // text shows in FAINT.
  busy_->setText(q(view.error.empty() ? view.busy : view.error));
  set_colour(busy_, view.error.empty() ? theme::FAINT : theme::RED);
  // Buttons are reconfigured only on change because configure_state and set_text rebuild and
  // repaint the canvas each time.
  if (sync_button_->enabled() != view.sync_enabled)
    sync_button_->configure_state(view.sync_enabled);
  if (sync_button_->text() != q(view.sync_text)) sync_button_->set_text(q(view.sync_text));
  if (logs_button_->enabled() != view.logs_enabled)
    logs_button_->configure_state(view.logs_enabled);
  if (diag_button_->enabled() != view.diag_enabled)
    diag_button_->configure_state(view.diag_enabled);
  // Each history line gets a trailing newline, so lines a and b become "a\nb\n"; the box is
  // replaced only when that text differs, so an unchanged history leaves it untouched.
  std::string text;
  for (const auto& line : view.history) text += line + "\n";
  if (history_->toPlainText() != q(text)) {
    history_->setReadOnly(false);
    history_->setPlainText(q(text));
    history_->setReadOnly(true);
  }
}

// These read the widgets back, so they show whatever the last render put there.
QString StatusWindow::headline() const { return headline_->text(); }
QString StatusWindow::detail() const { return detail_->text(); }
QString StatusWindow::client_line() const { return client_->text(); }
QString StatusWindow::busy() const { return busy_->text(); }
QString StatusWindow::history() const { return history_->toPlainText(); }

}  // namespace quillfeed::status
