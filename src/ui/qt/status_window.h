// The status window drawn with Qt: it shows the core's StatusView and passes
// the presses to StatusModel.
#pragma once

#include <QColor>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/status.h"
#include "ui/qt/theme.h"

class QLabel;
class QPlainTextEdit;
class QWidget;

namespace quillfeed::status {

class StatusWindow {
 public:
  // `timings` are those of the in-process "Sync now" run.
  explicit StatusWindow(run::Timings timings = {});
  ~StatusWindow();
  StatusWindow(const StatusWindow&) = delete;
  StatusWindow& operator=(const StatusWindow&) = delete;

  // Shows the window and runs the event loop until it is closed.
  int run();

  void refresh() { model_.refresh(); }
  void sync_now() { model_.sync_now(); }
  void copy_diag() { model_.copy_diagnostics(); }
  std::string diagnostics() const { return model_.diagnostics(); }

  StatusModel& model() { return model_; }
  QWidget* root() const { return root_.get(); }
  const std::optional<config::Document>& doc() const { return model_.doc(); }
  const std::vector<marker::Row>& rows() const { return model_.rows(); }
  bool syncing() const { return model_.syncing(); }
  int outcomes_shown() const { return model_.outcomes_shown(); }
  const theme::RoundButton* sync_button() const { return sync_button_; }
  theme::RoundButton* sync_button() { return sync_button_; }
  QString headline() const;
  QString detail() const;
  QString client_line() const;
  QString busy() const;
  QString history() const;
  QColor light() const { return light_colour_; }

 private:
  void build();
  void render();
  void paint_dot(const char* colour);

  StatusModel model_;
  std::unique_ptr<QWidget> root_;
  QColor light_colour_;
  theme::Canvas* light_ = nullptr;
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
