// The status window drawn with Win32: it shows the core's StatusView and hands
// the buttons' presses to StatusModel. Job outcomes reach it as window
// messages, posted by the job's thread when it ends.
#pragma once

#include <memory>
#include <string>

#include "ui/core/status.h"
#include "ui/win32/controls.h"

namespace quillfeed::win32 {

class StatusWindow : public MainWindow {
 public:
  explicit StatusWindow(status::StatusSources sources = status::real_sources());
  ~StatusWindow() override;

  status::StatusModel& model() { return model_; }

 protected:
  void on_layout() override;
  void on_wake() override;
  void on_enter() override;

 private:
  void render();

  status::StatusModel model_;
  std::unique_ptr<RoundButton> sync_;
  std::unique_ptr<RoundButton> logs_;
  std::unique_ptr<RoundButton> diag_;
  std::unique_ptr<LogBox> history_;
  std::string shown_history_;
};

// Puts UTF-8 text on the clipboard; false when the clipboard would not take it.
bool set_clipboard(HWND owner, const std::string& utf8);

}  // namespace quillfeed::win32
