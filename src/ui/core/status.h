// The status window's logic: the health verdict, the history lines, the
// diagnostics text and the window's model. A face draws `StatusView` and
// passes the user's presses to `StatusModel`; everything slow runs as a job.
// The verdict functions are pure and usable from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/marker.h"
#include "run/run.h"
#include "schedule/schedule.h"
#include "tenant/config.h"
#include "ui/core/theme.h"

namespace quillfeed::worker {
class Job;
}

namespace quillfeed::status {

// ---- Verdict ------------------------------------------------------------------

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Late after this many expected gaps; stopped after RED_AFTER of them.
inline constexpr double AMBER_AFTER = 1.5;
inline constexpr double RED_AFTER = 3.0;

struct Verdict {
  theme::Colour colour;
  std::string headline;
  bool operator==(const Verdict& other) const = default;
};

// The longest gap in minutes between consecutive sync times ("HH:MM"), wrapped
// over midnight; 1440 for no times. Throws std::invalid_argument for a time it
// cannot read.
int expected_gap_minutes(const std::vector<std::string>& times);

// The light's colour and the headline for the judged run's finish time and
// status. `now` defaults to this PC's clock.
Verdict classify(std::optional<Instant> last, const std::vector<std::string>& times,
                 const std::optional<std::string>& status,
                 std::optional<Instant> now = std::nullopt);

// "never", "just now", "N minutes ago", "N hours ago" or "N days ago".
std::string human_age(std::optional<Instant> when, std::optional<Instant> now = std::nullopt);

// ---- History ------------------------------------------------------------------

inline constexpr int FETCH_LIMIT = 20;

// What one fetch brings back: the newest rows (newest first, times on this
// PC's clock, as the history shows them) and the server's clock when it read
// them, which all ages are measured against.
struct History {
  std::vector<marker::Row> rows;
  Instant now{};
  std::optional<std::string> next_run;  // as the scheduler words it
};

// Reads the FETCH_LIMIT newest rows and now() over a connection of its own.
History fetch(const config::Document& doc);

// One history line (and the indented error line of a failed run), with the
// times in the row's offset.
std::string row_line(const marker::Row& row);

// 1234567 -> "1,234,567".
std::string thousands(std::int64_t n);

// What the header says about a history: the run that decides is the newest
// `done` or `failed` row (skipped rows only fill the history); a newest
// `running` row younger than `abandoned_minutes` (by the server's clock) is
// "Syncing now", an older one is shown as stalled.
struct Header {
  theme::Colour light;
  std::string headline;
  std::string detail;
  bool operator==(const Header& other) const = default;
};
Header judge(const History& history, const std::vector<std::string>& times,
             int abandoned_minutes = run::ABANDONED_MINUTES);

// The lines of the history box.
std::vector<std::string> history_lines(const History& history);

// ---- Window model ---------------------------------------------------------------

// Everything a face draws. Colours are palette names of the theme.
struct StatusView {
  theme::Colour light = theme::FAINT;
  std::string headline = "Checking...";
  std::string detail;
  std::string client_line;
  std::string busy;                  // the small text right of the buttons
  std::vector<std::string> history;  // the history box, line by line
  std::string sync_text = "Sync now";
  bool sync_enabled = true;
  bool logs_enabled = true;
  bool diag_enabled = true;
  std::string error;  // what went wrong in the last event; empty when nothing
};

// What the window reads and runs. The defaults are the real ones; tests put
// stand-ins in their place.
struct StatusSources {
  std::function<config::Document()> load;
  std::function<bool(const config::Document&)> agent_missing;
  std::function<History(const config::Document&)> fetch;
  std::function<int()> sync;
  std::function<std::vector<schedule::ListedTask>()> tasks;
  std::function<void()> open_logs;
  int abandoned_minutes = run::ABANDONED_MINUTES;
};

// The real sources; "Sync now" runs with these timings.
StatusSources real_sources(run::Timings timings = {});

class StatusModel {
 public:
  explicit StatusModel(StatusSources sources = real_sources());
  ~StatusModel();
  StatusModel(const StatusModel&) = delete;
  StatusModel& operator=(const StatusModel&) = delete;

  // ---- Hooks, set by the face before start() ----
  // Run on the UI thread after the view changed.
  void on_changed(std::function<void()> fn);
  // Run on a job's thread when it ends: the face wakes its UI thread, which
  // then calls pump(). A face that polls instead needs none.
  void on_job_finished(std::function<void()> fn);
  // Run on the UI thread with the diagnostics text for the clipboard.
  void on_clipboard(std::function<void(const std::string&)> fn);

  // Reads the configuration and starts the first fetch.
  void start();

  const StatusView& view() const { return view_; }

  // ---- Events (UI thread) ----
  void refresh();
  void sync_now();
  void copy_diagnostics();
  void open_logs();

  // ---- Jobs ----
  // Applies the outcome of every job that has ended (UI thread).
  void pump();
  bool jobs_running() const;
  // Waits for every running job and applies its outcome: for tests and
  // programs without an event loop.
  void settle();

  // ---- For the faces' tests ----
  const std::optional<config::Document>& doc() const { return doc_; }
  const std::vector<marker::Row>& rows() const { return history_.rows; }
  bool syncing() const { return syncing_; }
  int outcomes_shown() const { return outcomes_shown_; }
  // The ten lines of the diagnostics text (empty without a configuration);
  // asks the scheduler for the tasks, so not for the UI thread.
  std::string diagnostics() const;

 private:
  struct Jobs;
  void changed();
  // Runs `event`, turning an escaping error into the view's error text.
  void guarded(const std::function<void()>& event, bool pressed = true);
  void load_local();
  void refresh_now();
  void show_history(worker::Job& job);
  void synced();
  std::string diagnostics_with(const std::vector<schedule::ListedTask>& tasks) const;

  StatusSources sources_;
  std::unique_ptr<Jobs> jobs_;
  std::function<void()> on_changed_;
  std::function<void()> on_job_finished_;
  std::function<void(const std::string&)> on_clipboard_;
  StatusView view_;
  std::optional<config::Document> doc_;
  History history_;
  bool moved_ = false;
  bool syncing_ = false;
  int outcomes_shown_ = 0;
};

}  // namespace quillfeed::status
