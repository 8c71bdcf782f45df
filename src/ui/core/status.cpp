/*
 * Turns the sync_marker history read from the server into the status window's light, headline,
 * detail and history lines, and drives that window through StatusModel. The model keeps the loaded
 * config document, the last fetched History and a view that callers read after each change.
 * load_local fills the view from the config; refresh_now starts a background fetch whose outcome
 * show_history judges; sync_now runs a sync whose finish starts another fetch. Every event goes
 * through guarded, which turns an exception into the view's error and then notifies on_changed;
 * pump and settle drive the worker runner that calls the finish callbacks.
 */
#include "ui/core/status.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "platform/platform.h"
#include "platform/text.h"
#include "tenant/synckey.h"
#include "ui/core/worker.h"

namespace quillfeed::status {

namespace chr = std::chrono;

namespace {

// Minutes in a day: both the wrap-around from the last sync time to the first, and the whole gap
// when no times are set.
constexpr int DAY_MINUTES = 1440;
constexpr const char* NONE = "(none)";
// PostgreSQL's SQLSTATE for an undefined table, which fetch meets before sync_marker exists.
constexpr const char* UNDEFINED_TABLE = "42P01";

// The full text is passed only for the message; an empty part, a part that is not a number or one
// with trailing characters throws invalid_argument.
int whole_number(const std::string& time, std::string_view digits) {
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    throw std::invalid_argument("cannot read the sync time '" + time + "'");
  }
  return value;
}

// Reads "HH:MM" as hours from the first two characters and minutes from index 3 on, skipping index
// 2; "06:30" gives 6 * 60 + 30 = 390. The length check throws on anything too short before either
// part is read.
int minutes_after_midnight(const std::string& time) {
  const std::string_view text(time);
  if (text.size() < 4) throw std::invalid_argument("cannot read the sync time '" + time + "'");
  return whole_number(time, text.substr(0, 2)) * 60 + whole_number(time, text.substr(3));
}

// Cut to microseconds, the same precision fetch reads from the server's clock.
Instant now_utc() { return chr::floor<chr::microseconds>(chr::system_clock::now()); }

// Output longer than 255 characters is cut off by snprintf.
std::string printf_string(const char* format, auto... args) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, args...);
  return buffer;
}

std::string pad_left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// Renders the stamp in local time as "DD-Mon HH:MM", for example "05-Mar 14:07"; seconds are
// dropped by flooring to minutes.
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

// Each mark is four characters wide so the history columns line up.
std::string mark(const std::string& status) {
  if (status == "done") return "OK  ";
  if (status == "failed") return "FAIL";
  if (status == "running") return "... ";
  return "?   ";
}

bool failed_with_error(const marker::Row& row) {
  return row.status == "failed" && row.error && !row.error->empty();
}

// A done run whose row names the tables it could not read or read damaged.
bool done_with_warning(const marker::Row& row) {
  return row.status == "done" && row.error && !row.error->empty();
}

// The amber headline of a done run with a warning: "not read: ..." names
// tables left out whole, "damaged: ..." tables that lost rows or values.
std::string warning_headline(const std::string& error) {
  const bool unread = error.starts_with("not read: ");
  const bool damaged =
      error.starts_with("damaged: ") || error.find("; damaged: ") != std::string::npos;
  // Both prefixes can appear in one message, as in "not read: a; damaged: b", which gives the
  // combined headline; text with neither prefix falls through to "tables out".
  if (damaged && unread) return "Last sync left tables and rows out";
  if (damaged) return "Last sync left rows out";
  return "Last sync left tables out";
}

}  // namespace

// ---- Verdict ------------------------------------------------------------------

int expected_gap_minutes(const std::vector<std::string>& times) {
  // With no times the expected gap is a whole day.
  if (times.empty()) return DAY_MINUTES;
  std::vector<int> minutes;
  for (const auto& time : times) minutes.push_back(minutes_after_midnight(time));
  std::sort(minutes.begin(), minutes.end());
  // The gap starts as the wrap-around from the last time to the first one on the next day and
  // grows to the widest step in between. Times 08:00 and 12:00 give 480 and 720: the wrap is 480 +
  // 1440 - 720 = 1200, the inner step 240, so 1200.
  int gap = minutes.front() + DAY_MINUTES - minutes.back();
  for (std::size_t i = 1; i < minutes.size(); ++i) gap = std::max(gap, minutes[i] - minutes[i - 1]);
  return gap;
}

Verdict classify(std::optional<Instant> last, const std::vector<std::string>& times,
                 const std::optional<std::string>& status, std::optional<Instant> now) {
  // The gap is worked out first, so an unreadable time throws even when no run has been judged
  // yet.
  const int gap = expected_gap_minutes(times);
  if (!last) return {theme::RED, "No sync has run yet"};
  if (status == "failed") return {theme::RED, "Last sync failed"};
  // Age in fractional minutes from `now`, or this PC's clock when none is given; a last run
  // stamped in the future gives a negative age and stays green.
  const double age =
      chr::duration<double, chr::minutes::period>(now.value_or(now_utc()) - *last).count();
  if (age > gap * RED_AFTER) return {theme::RED, "Not syncing"};
  if (age > gap * AMBER_AFTER) return {theme::AMBER, "Running late"};
  return {theme::GREEN, "Working normally"};
}

std::string human_age(std::optional<Instant> when, std::optional<Instant> now) {
  if (!when) return "never";
  // Minutes are floored. 95 minutes gives 1.58 hours, shown as "2 hours ago"; 150 minutes gives
  // 2.5, which rounds to the even 2; from 48 hours on the count is in days.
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
  // The finish stamp is converted only when the run has finished.
  row.started_at = row.started_at.on_this_pc();
  if (row.finished_at) row.finished_at = row.finished_at->on_this_pc();
  return row;
}

// Running and skipped rows never decide the verdict.
bool decides(const marker::Row& row) { return row.status == "done" || row.status == "failed"; }

// A row's moment is its finish, or its start while it has none.
Instant when_of(const marker::Row& row) { return row.finished_at.value_or(row.started_at).instant; }

}  // namespace

History fetch(const config::Document& doc) {
  // Connection errors are not caught here; they reach whoever runs the fetch.
  pg::Connection conn = synckey::connect(doc.payload());
  History history;
  // Ages are measured on the server's clock, which wrote the rows; this PC's
  // clock may be off by any amount.
  const pg::Result now = conn.exec("select floor(extract(epoch from now()) * 1000000)::bigint");
  // The server gives microseconds since the epoch as an integer, which stoll reads.
  history.now = Instant(chr::microseconds(std::stoll(now.text(0, 0))));
  try {
    // Newest first by id and at most FETCH_LIMIT rows; judge and diagnostics_with rely on the
    // front row being the newest.
    const pg::Result result =
        conn.exec("select " + marker::select_list() +
                  " from sync_marker order by \"id\" desc limit " + std::to_string(FETCH_LIMIT));
    for (int i = 0; i < result.rows(); ++i)
      history.rows.push_back(on_this_pc(marker::read_row(result, i)));
  } catch (const pg::StatementError& error) {
    // The first run creates the table; until then there is simply no history.
    if (error.sqlstate() != UNDEFINED_TABLE) throw;
  }
  return history;
}

// Digits of the magnitude get a comma every three from the right, then the sign goes back:
// -1234567 becomes "1,234,567" and then "-1,234,567".
std::string thousands(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return n < 0 ? "-" + digits : digits;
}

// A duration shows only for finished runs, 75 seconds as "  75s" padded to six; an error or
// warning goes on a second line indented nine spaces and cut to 110 characters.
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
    line += "\n" + std::string(9, ' ') + text::cut(*row.error, 110);
  return line;
}

Header judge(const History& history, const std::vector<std::string>& times, int abandoned_minutes) {
  const auto& rows = history.rows;
  const marker::Row* newest = rows.empty() ? nullptr : &rows.front();
  // Only a finished run says how syncing goes: a run under way has no outcome
  // yet, and a skipped one only met another run holding the lock.
  const auto found = std::find_if(rows.begin(), rows.end(), decides);
  // judged is the newest done or failed row, which may be older than the newest row.
  const marker::Row* judged = found == rows.end() ? nullptr : &*found;
  std::optional<Instant> last;
  std::optional<std::string> status;
  if (judged) {
    status = judged->status;
    last = when_of(*judged);
  }
  const Verdict verdict = classify(last, times, status, history.now);
  Header header{verdict.colour, verdict.headline, ""};
  // Tables left out are a warning, never a plain success.
  if (judged && done_with_warning(*judged) && header.light == theme::GREEN) {
    header.light = theme::AMBER;
    header.headline = warning_headline(*judged->error);
  }
  // The newest row, not the judged one, decides whether a sync is under way; past
  // abandoned_minutes it counts as stalled, otherwise the detail says syncing is in progress.
  if (newest && newest->status == "running") {
    const std::string age = human_age(newest->started_at.instant, history.now);
    if (history.now - newest->started_at.instant > chr::minutes(abandoned_minutes)) {
      if (header.light == theme::GREEN) {
        header.light = theme::AMBER;
        header.headline = "Last sync stalled";
      }
      header.detail = "A sync started " + age + " has stopped; the next one will close it.";
    } else {
      header.detail = "Syncing now  -  started " + age;
    }
  } else if (judged && failed_with_error(*judged)) {
    header.detail = "Last sync failed: " + text::cut(*judged->error, 120);
  } else if (judged && done_with_warning(*judged)) {
    header.detail = "Last sync " + human_age(when_of(*judged), history.now) + ", but " +
                    text::cut(*judged->error, 120);
  } else if (judged) {
    header.detail = "Last sync " + human_age(when_of(*judged), history.now) + "  -  " +
                    thousands(judged->rows.value_or(0)) + " rows up to " +
                    (judged->data_to ? marker::iso_date(*judged->data_to) : "?");
  }
  return header;
}

// When a next run is known it comes first with a blank line after it; each row's text is split so
// a warning line becomes its own entry.
std::vector<std::string> history_lines(const History& history) {
  std::vector<std::string> lines;
  if (history.next_run) {
    lines.push_back("Next scheduled run: " + *history.next_run);
    lines.push_back("");
  }
  if (history.rows.empty()) lines.push_back("No syncs recorded yet.");
  for (const auto& row : history.rows) {
    const std::string text = row_line(row);
    // The last piece has end == npos, and substr then takes the rest of the text before the loop
    // stops.
    for (std::size_t begin = 0;;) {
      const auto end = text.find('\n', begin);
      lines.push_back(text.substr(begin, end - begin));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
  return lines;
}

// ---- Window model ---------------------------------------------------------------

StatusSources real_sources(run::Timings timings) {
  StatusSources sources;
  sources.load = [] { return config::load(); };
  sources.agent_missing = [](const config::Document& doc) { return config::agent_missing(doc); };
  sources.fetch = [](const config::Document& doc) {
    History history = fetch(doc);
    // The next scheduled run is asked for on the same background job as the history.
    history.next_run = schedule::next_run();
    return history;
  };
  sources.sync = [timings] { return run::sync({}, timings); };
  sources.tasks = [] { return schedule::existing(); };
  sources.open_logs = [] {
    // A failure to create the log folder is ignored; the folder is opened anyway.
    std::error_code ignored;
    const auto logs = config::log_dir();
    std::filesystem::create_directories(logs, ignored);
    platform::open_folder(logs);
  };
  return sources;
}

struct StatusModel::Jobs {
  worker::Runner runner;
};

// Jobs sits behind a pointer so the destructor can end the runner before the other members go.
StatusModel::StatusModel(StatusSources sources)
    : sources_(std::move(sources)), jobs_(std::make_unique<Jobs>()) {}

// The jobs end first: nothing they use may go before them.
StatusModel::~StatusModel() { jobs_.reset(); }

void StatusModel::on_changed(std::function<void()> fn) { on_changed_ = std::move(fn); }
void StatusModel::on_job_finished(std::function<void()> fn) {
  jobs_->runner.set_woken(std::move(fn));
}
void StatusModel::on_clipboard(std::function<void(const std::string&)> fn) {
  on_clipboard_ = std::move(fn);
}

void StatusModel::changed() {
  if (on_changed_) on_changed_();
}

// A throw leaves the view as far as the event got, with the error set; listeners are told in every
// case.
void StatusModel::guarded(const std::function<void()>& event, bool pressed) {
  try {
    // A new press starts afresh; a job's outcome leaves an earlier error shown.
    if (pressed) view_.error.clear();
    event();
  } catch (const std::exception& error) {
    view_.error = text::cut(error.what(), 300);
  } catch (...) {
    view_.error = "unknown error";
  }
  changed();
}

// Fetching starts only when the config loaded.
void StatusModel::start() {
  guarded([this] {
    load_local();
    if (doc_) refresh_now();
  });
}

// On failure the document is dropped, so refresh, sync and diagnostics return early and the sync
// button is disabled; a missing agent paints red and sets moved_, which keeps later fetches from
// overwriting that message.
void StatusModel::load_local() {
  try {
    doc_ = sources_.load();
    if (sources_.agent_missing(*doc_)) {
      moved_ = true;
      view_.light = theme::RED;
      view_.headline = "Quillfeed was moved";
      view_.detail = "The daily sync points at " + doc_->agent_path() +
                     ", which is no longer there.\nRe-run Quillfeed Setup to fix it.";
    }
    view_.client_line = doc_->name() + "   -   syncs at " + text::join(doc_->times(), ", ");
  } catch (const std::exception& error) {
    doc_.reset();
    moved_ = false;
    view_.light = theme::RED;
    view_.headline = "Not set up yet";
    view_.detail = text::cut(error.what(), 160);
    view_.sync_enabled = false;
  }
}

void StatusModel::refresh() {
  guarded([this] { refresh_now(); });
}

void StatusModel::refresh_now() {
  if (!doc_) return;
  view_.busy = "checking...";
  // The fetch captures its own copy of the document, so the job does not read doc_ while it runs.
  jobs_->runner.start([fetch = sources_.fetch, doc = *doc_] { return fetch(doc); },
                      [this](worker::Job& job) { show_history(job); });
}

void StatusModel::show_history(worker::Job& job) {
  ++outcomes_shown_;
  view_.busy.clear();
  // On error the previous history lines stay; a moved install keeps its red message.
  if (job.error()) {
    if (!moved_) {
      view_.light = theme::AMBER;
      view_.headline = "Cannot reach the server";
      // A server that will not encrypt is no network trouble: say what it is.
      const bool plain_text_server =
          job.error()->text.find(pg::NO_TLS_MESSAGE) != std::string::npos;
      view_.detail = plain_text_server
                         ? std::string("Your data is still on this PC: ") + pg::NO_TLS_MESSAGE
                         : "Your data is still on this PC. Check the internet connection.";
    }
    return;
  }
  // The job's result must hold a History, the type the fetch source returns.
  history_ = std::any_cast<History>(job.result());
  if (!moved_) {
    const Header header = judge(history_, doc_->times(), sources_.abandoned_minutes);
    view_.light = header.light;
    view_.headline = header.headline;
    view_.detail = header.detail;
  }
  view_.history = history_lines(history_);
}

void StatusModel::sync_now() {
  guarded([this] {
    // syncing_ keeps a second press from starting another sync while one runs.
    if (syncing_ || !doc_) return;
    syncing_ = true;
    view_.sync_enabled = false;
    view_.sync_text = "Syncing...";
    view_.busy = "this can take a few minutes";
    // The finish callback ignores the job's error, so the button is restored either way and the
    // fetch that follows shows what the run recorded.
    jobs_->runner.start([sync = sources_.sync] { return sync(); },
                        [this](worker::Job&) { synced(); });
  });
}

void StatusModel::synced() {
  syncing_ = false;
  view_.sync_enabled = true;
  view_.sync_text = "Sync now";
  view_.busy.clear();
  refresh_now();
}

void StatusModel::open_logs() {
  guarded([this] { sources_.open_logs(); });
}

void StatusModel::copy_diagnostics() {
  guarded([this] {
    if (!doc_) return;
    // Asking the scheduler for the tasks runs a program: not on the UI thread.
    jobs_->runner.start([tasks = sources_.tasks] { return tasks(); },
                        [this](worker::Job& job) {
                          // A failed task listing yields an empty list, so the diagnostics are
                          // copied regardless.
                          const auto listed =
                              job.error()
                                  ? std::vector<schedule::ListedTask>{}
                                  : std::any_cast<std::vector<schedule::ListedTask>>(job.result());
                          if (on_clipboard_) on_clipboard_(diagnostics_with(listed));
                          view_.busy = "copied - paste it to us";
                        });
  });
}

void StatusModel::pump() {
  guarded([this] { jobs_->runner.pump(); }, false);
}

bool StatusModel::jobs_running() const { return jobs_->runner.running(); }

void StatusModel::settle() {
  guarded([this] { jobs_->runner.settle(); }, false);
}

std::string StatusModel::diagnostics() const {
  // Unlike copy_diagnostics, this asks for the tasks on the calling thread.
  return doc_ ? diagnostics_with(sources_.tasks()) : std::string();
}

std::string StatusModel::diagnostics_with(const std::vector<schedule::ListedTask>& listed) const {
  if (!doc_) return {};
  std::string tasks;
  for (const auto& task : listed) {
    // Tasks render as "('name', 'next run')", joined by commas.
    tasks += (tasks.empty() ? "(" : ", (") + ("'" + task.name + "', '" + task.next_run + "')");
  }
  const auto& rows = history_.rows;
  const marker::Row* newest = rows.empty() ? nullptr : &rows.front();
  // Reports the newest row whatever its status, each missing part as "(none)".
  const std::string last_run =
      newest ? newest->started_at.text() + " " + newest->status : std::string(NONE) + " " + NONE;
  const std::string data_to = newest && newest->data_to ? marker::iso_date(*newest->data_to) : NONE;
  const std::string error = newest && newest->error ? text::cut(*newest->error, 300) : NONE;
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

}  // namespace quillfeed::status
