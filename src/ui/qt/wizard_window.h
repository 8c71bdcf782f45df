// The setup wizard drawn with Qt: it shows the core's WizardView, step by
// step, and passes the user's actions to WizardModel.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/core/wizard.h"
#include "ui/qt/status_window.h"
#include "ui/qt/theme.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QVBoxLayout;
class QWidget;

namespace quillfeed::wizard {

class Wizard {
 public:
  explicit Wizard(WizardOptions options);
  explicit Wizard(install::Form form = install::native_form(), run::Timings timings = {});
  ~Wizard();
  Wizard(const Wizard&) = delete;
  Wizard& operator=(const Wizard&) = delete;

  // Shows the window and runs the event loop until the window (or the status
  // window it hands over to) is closed.
  int run();

  void next() { model_.next(); }
  void back() { model_.back(); }

  // ---- The model, and the widgets the window tests look at ----
  WizardModel& model() { return model_; }
  const WizardModel& model() const { return model_; }
  QWidget* root() const { return root_.get(); }
  status::StatusWindow* status_window() const { return status_.get(); }

  theme::RoundButton* next_button() const { return next_button_; }
  theme::RoundButton* back_button() const { return back_button_; }
  theme::Rail* rail() const { return rail_; }
  QString title() const;
  QString subtitle() const;
  QString hint() const;
  QWidget* body() const { return body_; }
  // The texts of the body's labels, top to bottom.
  std::vector<QString> body_texts() const;
  QLineEdit* key_entry() const { return key_entry_; }
  QLineEdit* folder_entry() const { return folder_entry_; }
  QLineEdit* dest_entry() const { return dest_entry_; }
  QLabel* message() const { return message_; }  // the current step's message line
  const std::vector<QRadioButton*>& choices() const { return choices_; }
  QPlainTextEdit* log_box() const { return log_box_; }
  theme::RoundButton* step_button() const { return step_button_; }  // the step's own button

 private:
  void build_chrome();
  void render();
  void build_body(int step);
  void clear();
  void open_status();
  QLabel* add_label(const QString& text, theme::FontName font, theme::Colour colour, int above = 0,
                    int below = 0);
  void add_row(QWidget* row, int above, int below);
  // An entry across the free width with a "Browse" button beside it.
  QLineEdit* entry_row(std::function<void()> browse, int margin);
  void add_card(const Card& card, int above, int below);

  WizardModel model_;
  std::unique_ptr<QWidget> root_;
  std::unique_ptr<status::StatusWindow> status_;
  int shown_step_ = -1;
  std::size_t log_shown_ = 0;
  bool rendering_ = false;

  theme::Rail* rail_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QWidget* body_ = nullptr;
  QVBoxLayout* body_layout_ = nullptr;
  theme::RoundButton* back_button_ = nullptr;
  theme::RoundButton* next_button_ = nullptr;
  QLabel* hint_ = nullptr;

  QLineEdit* key_entry_ = nullptr;
  QLineEdit* folder_entry_ = nullptr;
  QLineEdit* dest_entry_ = nullptr;
  QLabel* message_ = nullptr;
  std::vector<QRadioButton*> choices_;
  QPlainTextEdit* log_box_ = nullptr;
  theme::RoundButton* step_button_ = nullptr;
  QLabel* done_title_ = nullptr;
  QLabel* done_text_ = nullptr;
};

}  // namespace quillfeed::wizard
