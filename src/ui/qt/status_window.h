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

  StatusModel& model() { return model_; }
  const StatusModel& model() const { return model_; }
  // The widgets' texts and the light's colour, for the window tests.
  QWidget* root() const { return root_.get(); }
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
  void paint_dot(theme::Colour colour);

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
