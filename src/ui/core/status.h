// The status window: the health of syncing at a glance (a coloured light and a
// headline), the recent runs, "Sync now", the log folder and a diagnostics
// text for support. The verdict functions beside it are pure and usable from
// any thread.
#pragma once

#include <QString>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/marker.h"
#include "run/run.h"
#include "tenant/config.h"
#include "ui/theme.h"
#include "ui/worker.h"

class QLabel;
class QPlainTextEdit;
class QWidget;

namespace quillfeed::status {

// ---- Verdict ------------------------------------------------------------------

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Late after this many expected gaps; stopped after RED_AFTER of them.
inline constexpr double AMBER_AFTER = 1.5;
inline constexpr double RED_AFTER = 3.0;

struct Verdict {
  const char* colour;  // a palette colour of the theme
  std::string headline;
  bool operator==(const Verdict& other) const;
};

// The longest gap in minutes between consecutive sync times ("HH:MM"), wrapped
// over midnight; 1440 for no times. Throws std::invalid_argument for a time it
// cannot read.
int expected_gap_minutes(const std::vector<std::string>& times);

// The light's colour and the headline for the newest run's finish time and
// status. `now` defaults to the clock.
Verdict classify(std::optional<Instant> last, const std::vector<std::string>& times,
                 const std::optional<std::string>& status,
                 std::optional<Instant> now = std::nullopt);

// "never", "just now", "N minutes ago", "N hours ago" or "N days ago".
std::string human_age(std::optional<Instant> when, std::optional<Instant> now = std::nullopt);

// ---- Window -------------------------------------------------------------------

inline constexpr int FETCH_LIMIT = 20;

// One history line (and the indented error line of a failed run).
std::string row_line(const marker::Row& row);

// 1234567 -> "1,234,567".
std::string thousands(std::int64_t n);

class StatusWindow {
 public:
  // `timings` are those of the in-process "Sync now" run.
  explicit StatusWindow(run::Timings timings = {});
  ~StatusWindow();
  StatusWindow(const StatusWindow&) = delete;
  StatusWindow& operator=(const StatusWindow&) = delete;

  // Shows the window and runs the event loop until it is closed.
  int run();

  void refresh();
  void sync_now();
  void copy_diag();
  // The ten lines of the diagnostics text; empty without a configuration.
  std::string diagnostics() const;

  QWidget* root() const { return root_.get(); }
  const std::optional<config::Document>& doc() const { return doc_; }
  const std::vector<marker::Row>& rows() const { return rows_; }
  bool syncing() const { return syncing_; }
  int outcomes_shown() const { return outcomes_shown_; }
  const theme::RoundButton* sync_button() const { return sync_button_; }
  theme::RoundButton* sync_button() { return sync_button_; }
  QString headline() const;
  QString detail() const;
  QString client_line() const;
  QString busy() const;
  QString history() const;
  QColor light() const { return light_colour_; }

 private:
  void open_logs();
  void build();
  void load_local();
  void show_history(worker::Job& job);
  void render_rows(const std::optional<std::string>& next_run);
  void synced();
  void paint_dot(const char* colour);

  run::Timings timings_;
  std::unique_ptr<QWidget> root_;
  std::optional<config::Document> doc_;
  std::vector<marker::Row> rows_;
  bool syncing_ = false;
  bool moved_ = false;
  int outcomes_shown_ = 0;

  theme::Canvas* light_ = nullptr;
  QColor light_colour_;
  QLabel* headline_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* client_ = nullptr;
  theme::RoundButton* sync_button_ = nullptr;
  theme::RoundButton* logs_button_ = nullptr;
  theme::RoundButton* diag_button_ = nullptr;
  QLabel* busy_ = nullptr;
  QPlainTextEdit* history_ = nullptr;
};

}  // namespace quillfeed::status
