#include "ui/status.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "platform/platform.h"
#include "platform/text.h"
#include "schedule/schedule.h"
#include "tenant/synckey.h"

namespace quillfeed::status {

namespace chr = std::chrono;

namespace {

constexpr int DAY_MINUTES = 1440;
constexpr const char* NONE = "(none)";
constexpr const char* UNDEFINED_TABLE = "42P01";

int whole_number(const std::string& time, std::string_view digits) {
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    throw std::invalid_argument("cannot read the sync time '" + time + "'");
  }
  return value;
}

int minutes_after_midnight(const std::string& time) {
  const std::string_view text(time);
  if (text.size() < 4) throw std::invalid_argument("cannot read the sync time '" + time + "'");
  return whole_number(time, text.substr(0, 2)) * 60 + whole_number(time, text.substr(3));
}

Instant now_utc() { return chr::floor<chr::microseconds>(chr::system_clock::now()); }

std::string printf_string(const char* format, auto... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

std::string pad_left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string day_month_time(const marker::Timestamp& when) {
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto local = when.local();
  const auto day = chr::floor<chr::days>(local);
  const chr::year_month_day date{day};
  const chr::hh_mm_ss clock{chr::floor<chr::minutes>(local - day)};
  return printf_string("%02u-%s %02d:%02d", static_cast<unsigned>(date.day()),
                       MONTHS[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(clock.hours().count()),
                       static_cast<int>(clock.minutes().count()));
}

std::string mark(const std::string& status) {
  if (status == "done") return "OK  ";
  if (status == "failed") return "FAIL";
  if (status == "running") return "... ";
  return "?   ";
}

bool failed_with_error(const marker::Row& row) {
  return row.status == "failed" && row.error && !row.error->empty();
}

// A done run whose row names the tables it could not read.
bool done_with_warning(const marker::Row& row) {
  return row.status == "done" && row.error && !row.error->empty();
}

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// ---- Verdict ------------------------------------------------------------------

bool Verdict::operator==(const Verdict& other) const {
  return std::string_view(colour) == other.colour && headline == other.headline;
}

int expected_gap_minutes(const std::vector<std::string>& times) {
  if (times.empty()) return DAY_MINUTES;
  std::vector<int> minutes;
  for (const auto& time : times) minutes.push_back(minutes_after_midnight(time));
  std::sort(minutes.begin(), minutes.end());
  int gap = minutes.front() + DAY_MINUTES - minutes.back();
  for (std::size_t i = 1; i < minutes.size(); ++i) gap = std::max(gap, minutes[i] - minutes[i - 1]);
  return gap;
}

Verdict classify(std::optional<Instant> last, const std::vector<std::string>& times,
                 const std::optional<std::string>& status, std::optional<Instant> now) {
  const int gap = expected_gap_minutes(times);
  if (!last) return {theme::RED, "No sync has run yet"};
  if (status == "failed") return {theme::RED, "Last sync failed"};
  const double age =
      chr::duration<double, chr::minutes::period>(now.value_or(now_utc()) - *last).count();
  if (age > gap * RED_AFTER) return {theme::RED, "Not syncing"};
  if (age > gap * AMBER_AFTER) return {theme::AMBER, "Running late"};
  return {theme::GREEN, "Working normally"};
}

std::string human_age(std::optional<Instant> when, std::optional<Instant> now) {
  if (!when) return "never";
  const auto minutes = chr::floor<chr::minutes>(now.value_or(now_utc()) - *when).count();
  if (minutes < 2) return "just now";
  if (minutes < 90) return std::to_string(minutes) + " minutes ago";
  const double hours = minutes / 60.0;
  // nearbyint rounds halves to the even neighbour, as "%.0f" does.
  if (hours < 48)
    return std::to_string(static_cast<long long>(std::nearbyint(hours))) + " hours ago";
  return std::to_string(static_cast<long long>(std::nearbyint(hours / 24))) + " days ago";
}

// ---- History ------------------------------------------------------------------

namespace {

// A row with its times on this PC's clock, as the history shows them.
marker::Row on_this_pc(marker::Row row) {
  row.started_at = row.started_at.on_this_pc();
  if (row.finished_at) row.finished_at = row.finished_at->on_this_pc();
  return row;
}

// The 20 newest marker rows, newest first, over a connection of its own that
// is closed however the query ends.
std::vector<marker::Row> fetch(const config::Document& doc) {
  pg::Connection conn = synckey::connect(doc.payload());
  std::vector<marker::Row> rows;
  try {
    const pg::Result result =
        conn.exec("select " + marker::select_list() +
                  " from sync_marker order by \"id\" desc limit " + std::to_string(FETCH_LIMIT));
    for (int i = 0; i < result.rows(); ++i) rows.push_back(on_this_pc(marker::read_row(result, i)));
  } catch (const pg::StatementError& error) {
    // The first run creates the table; until then there is simply no history.
    if (error.sqlstate() != UNDEFINED_TABLE) throw;
  }
  return rows;
}

}  // namespace

std::string thousands(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return n < 0 ? "-" + digits : digits;
}

std::string row_line(const marker::Row& row) {
  std::string duration;
  if (row.finished_at) {
    const auto seconds =
        chr::duration_cast<chr::seconds>(row.finished_at->instant - row.started_at.instant);
    duration = printf_string("%4llds", static_cast<long long>(seconds.count()));
  }
  std::string line = day_month_time(row.started_at) + "  " + mark(row.status) + "  " +
                     pad_left(duration, 6) + "  " + pad_left(thousands(row.rows.value_or(0)), 10) +
                     " rows  to " + (row.data_to ? marker::iso_date(*row.data_to) : "?");
  if (failed_with_error(row) || done_with_warning(row))
    line += "\n" + std::string(9, ' ') + marker::cut(*row.error, 110);
  return line;
}

// ---- Window -------------------------------------------------------------------

StatusWindow::StatusWindow(run::Timings timings) : timings_(std::move(timings)) {
  build();
  load_local();
  refresh();
}

StatusWindow::~StatusWindow() = default;

int StatusWindow::run() {
  root_->show();
  return QApplication::exec();
}

void StatusWindow::build() {
  using namespace theme;
  root_.reset(window("Quillfeed Status", 820, 640));
  auto* layout = new QVBoxLayout(root_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* header = new QWidget(root_.get());
  header->setAutoFillBackground(true);
  QPalette panel = header->palette();
  panel.setColor(QPalette::Window, QColor(PANEL));
  header->setPalette(panel);
  header->setFixedHeight(132);
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(22, 16, 22, 16);
  header_row->setSpacing(0);
  light_ = new Canvas(header, QColor(PANEL));
  light_->setFixedSize(54, 54);
  header_row->addWidget(light_);
  header_row->addSpacing(18);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(0);
  headline_ = label(header, "Checking...", DISPLAY, INK);
  detail_ = label(header, "", BODY, DIM);
  // Long details wrap within the header instead of widening the window.
  detail_->setWordWrap(true);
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
      root_.get(), "Sync now", [this] { sync_now(); }, RoundButton::Kind::primary);
  logs_button_ = new RoundButton(root_.get(), "Open log folder", [this] { open_logs(); });
  diag_button_ = new RoundButton(root_.get(), "Copy diagnostics", [this] { copy_diag(); });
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

  paint_dot(FAINT);
}

void StatusWindow::paint_dot(const char* colour) {
  light_colour_ = QColor(colour);
  light_->clear();
  light_->add_oval(QRectF(QPointF(4, 4), QPointF(50, 50)), std::nullopt, light_colour_, 3);
  light_->add_oval(QRectF(QPointF(15, 15), QPointF(39, 39)), light_colour_);
}

void StatusWindow::load_local() {
  try {
    doc_ = config::load();
    if (config::agent_missing(*doc_)) {
      moved_ = true;
      paint_dot(theme::RED);
      headline_->setText("Quillfeed was moved");
      detail_->setText(q("The daily sync points at " + doc_->agent_path() +
                         ", which is no longer there.\nRe-run Quillfeed Setup to fix it."));
    }
    client_->setText(q(doc_->name() + "   -   syncs at " + text::join(doc_->times(), ", ")));
  } catch (const std::exception& error) {
    doc_.reset();
    moved_ = false;
    paint_dot(theme::RED);
    headline_->setText("Not set up yet");
    detail_->setText(q(marker::cut(error.what(), 160)));
    sync_button_->configure_state(false);
  }
}

void StatusWindow::refresh() {
  if (!doc_) return;
  busy_->setText("checking...");
  auto job = std::make_shared<worker::Job>([doc = *doc_] { return fetch(doc); });
  worker::watch(root_.get(), job, [this](worker::Job& done) { show_history(done); });
}

void StatusWindow::show_history(worker::Job& job) {
  ++outcomes_shown_;
  busy_->clear();
  if (job.error()) {
    if (!moved_) {
      paint_dot(theme::AMBER);
      headline_->setText("Cannot reach the server");
      // A server that will not encrypt is no network trouble: say what it is.
      const bool plain_text_server =
          job.error()->text.find(pg::NO_TLS_MESSAGE) != std::string::npos;
      detail_->setText(
          plain_text_server
              ? q(std::string("Your data is still on this PC: ") + pg::NO_TLS_MESSAGE)
              : QString("Your data is still on this PC. Check the internet connection."));
    }
    return;
  }
  rows_ = std::any_cast<std::vector<marker::Row>>(job.result());
  const marker::Row* newest = rows_.empty() ? nullptr : &rows_.front();
  // A run still under way has no outcome yet: the newest finished run speaks
  // for the health of syncing meanwhile.
  const marker::Row* judged = newest;
  if (newest && newest->status == "running") {
    const auto finished = std::find_if(rows_.begin(), rows_.end(),
                                       [](const marker::Row& row) { return row.finished_at; });
    judged = finished == rows_.end() ? nullptr : &*finished;
  }
  std::optional<Instant> last;
  std::optional<std::string> status;
  if (judged) {
    status = judged->status;
    if (judged->finished_at) last = judged->finished_at->instant;
  }
  if (!moved_) {
    Verdict verdict = classify(last, doc_->times(), status);
    // Tables left out are a warning, never a plain success.
    if (judged && done_with_warning(*judged) && verdict.colour == theme::GREEN)
      verdict = {theme::AMBER, "Last sync left tables out"};
    paint_dot(verdict.colour);
    headline_->setText(q(verdict.headline));
    if (newest && newest->status == "running") {
      detail_->setText(q("Syncing now  -  started " + human_age(newest->started_at.instant)));
    } else if (newest && failed_with_error(*newest)) {
      detail_->setText(q("Last sync failed: " + marker::cut(*newest->error, 120)));
    } else if (newest && done_with_warning(*newest)) {
      detail_->setText(q("Last sync " +
                         human_age(newest->finished_at.value_or(newest->started_at).instant) +
                         ", but " + marker::cut(*newest->error, 120)));
    } else if (newest) {
      const auto& when = newest->finished_at.value_or(newest->started_at);
      detail_->setText(q("Last sync " + human_age(when.instant) + "  -  " +
                         thousands(newest->rows.value_or(0)) + " rows up to " +
                         (newest->data_to ? marker::iso_date(*newest->data_to) : "?")));
    }
  }
  render_rows(schedule::next_run());
}

void StatusWindow::render_rows(const std::optional<std::string>& next_run) {
  std::string text;
  if (next_run) text += "Next scheduled run: " + *next_run + "\n\n";
  if (rows_.empty()) text += "No syncs recorded yet.\n";
  for (const auto& row : rows_) text += row_line(row) + "\n";
  history_->setReadOnly(false);
  history_->setPlainText(q(text));
  history_->setReadOnly(true);
}

void StatusWindow::sync_now() {
  if (syncing_) return;
  syncing_ = true;
  sync_button_->configure_state(false);
  sync_button_->set_text("Syncing...");
  busy_->setText("this can take a few minutes");
  auto job = std::make_shared<worker::Job>([timings = timings_] { return run::sync({}, timings); });
  worker::watch(root_.get(), job, [this](worker::Job&) { synced(); });
}

void StatusWindow::synced() {
  syncing_ = false;
  sync_button_->configure_state(true);
  sync_button_->set_text("Sync now");
  busy_->clear();
  refresh();
}

void StatusWindow::open_logs() {
  std::error_code ignored;
  std::filesystem::create_directories(config::LOG_DIR, ignored);
  platform::open_folder(config::LOG_DIR);
}

void StatusWindow::copy_diag() {
  if (!doc_) return;
  QGuiApplication::clipboard()->setText(q(diagnostics()));
  busy_->setText("copied - paste it to us");
}

std::string StatusWindow::diagnostics() const {
  if (!doc_) return {};
  std::string tasks;
  for (const auto& task : schedule::existing()) {
    tasks += (tasks.empty() ? "(" : ", (") + ("'" + task.name + "', '" + task.next_run + "')");
  }
  const marker::Row* newest = rows_.empty() ? nullptr : &rows_.front();
  const std::string last_run =
      newest ? newest->started_at.text() + " " + newest->status : std::string(NONE) + " " + NONE;
  const std::string data_to = newest && newest->data_to ? marker::iso_date(*newest->data_to) : NONE;
  const std::string error = newest && newest->error ? marker::cut(*newest->error, 300) : NONE;
  return "Quillfeed diagnostics\n"
         "client   : " +
         doc_->name() +
         "\n"
         "slug     : " +
         doc_->slug() +
         "\n"
         "schema   : " +
         doc_->schema +
         "\n"
         "folder   : " +
         doc_->folder() +
         "\n"
         "times    : " +
         text::join(doc_->times(), ", ") +
         "\n"
         "tasks    : [" +
         tasks +
         "]\n"
         "last run : " +
         last_run +
         "\n"
         "data to  : " +
         data_to +
         "\n"
         "error    : " +
         error + "\n";
}

QString StatusWindow::headline() const { return headline_->text(); }
QString StatusWindow::detail() const { return detail_->text(); }
QString StatusWindow::client_line() const { return client_->text(); }
QString StatusWindow::busy() const { return busy_->text(); }
QString StatusWindow::history() const { return history_->toPlainText(); }

}  // namespace quillfeed::status
