// The setup wizard drawn with Win32: the step rail, the heading, the step's
// controls and the footer show the core's WizardView; every press, edit and
// folder choice goes to WizardModel. Job outcomes reach it as window
// messages, posted by the job's thread when it ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/core/wizard.h"
#include "ui/win32/controls.h"

namespace quillfeed::win32 {

class WizardWindow : public MainWindow {
 public:
  explicit WizardWindow(wizard::WizardOptions options = {});
  ~WizardWindow() override;

  wizard::WizardModel& model() { return model_; }
  // True when the wizard ended by handing over to the status window.
  bool open_status() const { return open_status_; }

 protected:
  void on_layout() override;
  void on_wake() override;
  void on_enter() override;
  void on_escape() override;
  bool on_close() override;

 private:
  void render();
  void build_step();
  void drop_step();
  int layout_body(int x, int y, int w, int bottom);
  int message_line(int x, int y, int w, int above, int below, wizard::Message const& m,
                   FontName font);
  void browse(bool dest);

  wizard::WizardModel model_;
  bool open_status_ = false;
  int shown_step_ = -1;
  std::size_t shown_log_ = 0;

  std::unique_ptr<Rail> rail_;
  std::unique_ptr<RoundButton> back_;
  std::unique_ptr<RoundButton> next_;

  // The current step's controls.
  std::unique_ptr<Entry> entry_;
  std::unique_ptr<RoundButton> browse_;
  std::unique_ptr<RoundButton> step_button_;
  std::vector<std::unique_ptr<Choice>> choices_;
  std::unique_ptr<LogBox> log_;
};

}  // namespace quillfeed::win32
