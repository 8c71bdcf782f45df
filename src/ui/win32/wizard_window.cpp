/*
 * Drives the Win32 setup wizard from the core WizardModel. The constructor creates the rail and
 * the Back and Next buttons, then wires the model's callbacks, so every model change calls render.
 * render builds the step's own controls only when the step number changes. Otherwise it pushes
 * enabled states, entry text, the preset selection and new log lines into the controls that
 * already exist, and then calls on_layout. on_layout drops both painted-item layers and adds the
 * heading, footer and divider again, and layout_body places the step's controls and texts below
 * the heading.
 */
#include "ui/win32/wizard_window.h"

#include <shlobj.h>

namespace quillfeed::win32 {

namespace {

// Layers of painted items: FRAME holds the heading, the footer hint and the divider that every
// layout adds again, and STEP_ITEMS holds the step body's texts and cards, which are dropped both
// on layout and when the step changes.
constexpr int FRAME = 1;  // layers of painted items
constexpr int STEP_ITEMS = 2;
// BODY_INSET is an unscaled gap (it goes through px) on each side of the body, right of the rail;
// BROWSE_W is the width handed to both Browse buttons.
constexpr int BODY_INSET = 34;
constexpr int BROWSE_W = 104;

// Converts the core's UTF-8 step names to UTF-16 for the rail, one entry per element of
// wizard::STEPS and in the same order.
std::vector<std::wstring> step_names() {
  std::vector<std::wstring> out;
  for (const char* name : wizard::STEPS) out.push_back(widen(name));
  return out;
}

// Callback of the shell folder dialog: once the dialog is initialised it selects the path that
// browse passed through lParam (`start`). Passing TRUE tells BFFM_SETSELECTIONW that lParam is a
// path string. When browse passes null for an empty text, no selection is made.
int CALLBACK browse_started(HWND dialog, UINT msg, LPARAM, LPARAM start) {
  if (msg == BFFM_INITIALIZED && start) SendMessageW(dialog, BFFM_SETSELECTIONW, TRUE, start);
  return 0;
}

}  // namespace

// Order matters here. rail_, back_ and next_ must exist before on_changed is registered, because
// render dereferences all three. render runs once more after start so that the first step is built
// whichever callbacks start fired. On the DONE step, Next calls finish instead of next.
WizardWindow::WizardWindow(wizard::WizardOptions options)
    : MainWindow(L"Quillfeed Setup", WIZARD_W, WIZARD_H), model_(std::move(options)) {
  rail_ = std::make_unique<Rail>(hwnd(), step_names(), RAIL_WIDTH, WIZARD_H);
  back_ = std::make_unique<RoundButton>(hwnd(), L"Back", [this] { model_.back(); });
  next_ = std::make_unique<RoundButton>(
      hwnd(), L"Next",
      [this] {
        if (model_.step() == wizard::DONE) {
          model_.finish();
        } else {
          model_.next();
        }
      },
      ButtonKind::primary);
  model_.on_changed([this] { render(); });
  // Hands the window's waker to the model so a job's thread can signal the window; on_wake then
  // calls pump on the UI thread.
  model_.on_job_finished(waker());
  model_.on_close([this] { close(); });
  model_.on_open_status([this] {
    // Set before closing so that open_status() lets the caller tell a hand-over to the status
    // window from a plain close.
    open_status_ = true;
    close();
  });
  model_.start();
  render();
}

// Clears the job callback so that the model no longer holds this window's waker once the window is
// destroyed.
WizardWindow::~WizardWindow() { model_.on_job_finished({}); }

void WizardWindow::on_wake() { model_.pump(); }

void WizardWindow::on_enter() {
  // Enter presses Next when it is enabled. Otherwise, on the key and SoftTrade steps only, it
  // presses the step's check or test button if that button is enabled; on the other steps it does
  // nothing.
  const wizard::WizardView& v = model_.view();
  if (v.next_enabled) {
    next_->press();
  } else if (step_button_ && v.step_button_enabled &&
             (v.step == wizard::SYNC_KEY || v.step == wizard::SOFTTRADE)) {
    step_button_->press();
  }
}

// The install runs to its end once started: neither Esc nor the close
// button or Alt+F4 (both WM_CLOSE) cuts it short.
void WizardWindow::on_escape() {
  if (model_.may_close()) close();
}

bool WizardWindow::on_close() { return model_.may_close(); }

// Destroys every control of the shown step and drops its painted items; choices_ is emptied so
// that SCHEDULE can build its presets again from index 0.
void WizardWindow::drop_step() {
  entry_.reset();
  browse_.reset();
  step_button_.reset();
  choices_.clear();
  log_.reset();
  drop_layer(STEP_ITEMS);
}

// Creates the controls of v.step only, and each control's callback forwards edits and presses to
// the model. Steps without a case of their own, WELCOME among them, get no controls.
void WizardWindow::build_step() {
  const wizard::WizardView& v = model_.view();
  const HWND parent = hwnd();
  switch (v.step) {
    case wizard::SYNC_KEY:
      entry_ = std::make_unique<Entry>(parent, true);
      entry_->set_text(v.key_text);
      // Each edit goes to the model; render only rewrites the entry when the model's text differs,
      // so what the user types is not overwritten by its own echo.
      entry_->on_change([this] { model_.key_changed(entry_->text()); });
      step_button_ = std::make_unique<RoundButton>(parent, widen(wizard::CHECK_KEY_BUTTON),
                                                   [this] { model_.check_key(); });
      break;
    case wizard::SOFTTRADE:
      entry_ = std::make_unique<Entry>(parent);
      entry_->set_text(v.folder_text);
      entry_->on_change([this] { model_.folder_changed(entry_->text()); });
      browse_ = std::make_unique<RoundButton>(
          parent, widen(wizard::BROWSE_BUTTON), [this] { browse(false); }, ButtonKind::ghost,
          BROWSE_W);
      step_button_ = std::make_unique<RoundButton>(parent, widen(wizard::TEST_FOLDER_BUTTON),
                                                   [this] { model_.test_folder(); });
      break;
    case wizard::SCHEDULE:
      for (int i = 0; i < static_cast<int>(wizard::PRESETS.size()); ++i) {
        // Each Choice captures its own index i by value, so pressing it chooses that preset.
        choices_.push_back(std::make_unique<Choice>(parent, widen(wizard::PRESETS[i].label),
                                                    [this, i] { model_.choose_preset(i); }));
      }
      entry_ = std::make_unique<Entry>(parent);
      entry_->set_text(v.dest_text);
      entry_->on_change([this] { model_.dest_changed(entry_->text()); });
      browse_ = std::make_unique<RoundButton>(
          parent, widen(wizard::BROWSE_BUTTON), [this] { browse(true); }, ButtonKind::ghost,
          BROWSE_W);
      break;
    case wizard::INSTALL:
      log_ = std::make_unique<LogBox>(parent);
      // The model starts the install itself; asking again is harmless and
      // covers a model that waits to be asked.
      defer([this] { model_.install(); });
      break;
    case wizard::DONE:
      step_button_ = std::make_unique<RoundButton>(
          parent, widen(wizard::OPEN_STATUS_BUTTON), [this] { model_.open_status(); },
          ButtonKind::primary);
      break;
    default:
      break;
  }
  // Tab goes through the step's controls first, then Back and Next.
  SetWindowPos(back_->hwnd(), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // Back goes to the bottom of the z-order first and Next after it, so Next ends last in the
  // z-order and therefore last in the Tab order.
  SetWindowPos(next_->hwnd(), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The entry gets the focus on the key and SoftTrade steps. On SCHEDULE the selected preset gets
  // it, but only when the preset index is in range (it can be negative); any other case gives the
  // focus to Next.
  if (entry_ && v.step != wizard::SCHEDULE) {
    entry_->focus();
  } else if (!choices_.empty() && v.preset >= 0 && v.preset < static_cast<int>(choices_.size())) {
    SetFocus(choices_[v.preset]->hwnd());
  } else {
    SetFocus(next_->hwnd());
  }
}

// shown_step_ starts at -1, so the first call always builds. A step change also resets shown_log_
// so that the new log box receives the whole log.
void WizardWindow::render() {
  const wizard::WizardView& v = model_.view();
  if (v.step != shown_step_) {
    drop_step();
    shown_step_ = v.step;
    shown_log_ = 0;
    build_step();
  }
  rail_->draw(v.step);
  back_->configure_state(v.back_enabled);
  next_->set_text(widen(v.next_text));
  next_->configure_state(v.next_enabled);
  // A button that was disabled while it had the focus left it nowhere; Enter
  // must reach Next again once it can be pressed.
  const HWND focus = GetFocus();
  if (v.next_enabled && (!focus || focus == hwnd())) SetFocus(next_->hwnd());
  // The DONE step's button is always enabled; the buttons of the other steps follow
  // step_button_enabled.
  if (step_button_) step_button_->configure_state(v.step == wizard::DONE || v.step_button_enabled);
  if (entry_) {
    // The entry holds the key on SYNC_KEY, the folder on SOFTTRADE and the destination on the one
    // other step that has an entry (SCHEDULE). It is only written when its text differs from the
    // model's.
    const std::string& wanted = v.step == wizard::SYNC_KEY    ? v.key_text
                                : v.step == wizard::SOFTTRADE ? v.folder_text
                                                              : v.dest_text;
    if (entry_->text() != wanted) entry_->set_text(wanted);
  }
  for (int i = 0; i < static_cast<int>(choices_.size()); ++i) {
    choices_[i]->set_selected(i == v.preset);
  }
  if (log_) {
    if (v.log.size() < shown_log_) {
      log_->set_text("");
      shown_log_ = 0;
    }
    for (; shown_log_ < v.log.size(); ++shown_log_) log_->append(v.log[shown_log_]);
  }
  on_layout();
}

// Adds the message text as a STEP_ITEMS item between gaps of `above` and `below` scaled pixels and
// returns the y below it.
int WizardWindow::message_line(int x, int y, int w, int above, int below, const wizard::Message& m,
                               FontName font) {
  y += px(above);
  y += add_text(x, y, w, m.text, font, m.colour, STEP_ITEMS);
  return y + px(below);
}

// Places the step's controls and adds its texts downward from y; each helper lambda advances the
// captured y by what it added, and the final y is returned. bottom is the lowest y the install log
// may reach.
int WizardWindow::layout_body(int x, int y, int w, int bottom) {
  const wizard::WizardView& v = model_.view();
  auto text = [&](const std::string& t, FontName font, Colour colour, int above = 0,
                  int below = 0) {
    y += px(above);
    y += add_text(x, y, w, t, font, colour, STEP_ITEMS) + px(below);
  };
  auto entry_row = [&](int above, int below) {
    y += px(above);
    // Reserves the Browse button's width plus a 10 px gap at the right of the entry. The button is
    // centred vertically on the entry, and the row takes the taller of the two.
    const int browse_w = browse_ ? browse_->width() + px(10) : 0;
    entry_->place(x, y, w - browse_w);
    if (browse_)
      browse_->move(x + w - browse_->width(), y + (entry_->height() - browse_->height()) / 2);
    y += std::max(entry_->height(), browse_ ? browse_->height() : 0) + px(below);
  };
  auto button_row = [&](RoundButton& button, int above, int below) {
    button.move(x, y + px(above));
    y += px(above) + button.height() + px(below);
  };
  switch (v.step) {
    case wizard::WELCOME: {
      text(wizard::WELCOME_TEXT, BODY, DIM);
      y += px(18);
      for (std::size_t i = 0; i < v.cards.size(); ++i) {
        const wizard::Card& card = v.cards[i];
        // A card is a full-width fill in the accent colour, covered by a PANEL fill that starts 3
        // px in, which leaves a 3 px accent bar; the text sits 16 px past the bar. Heights are
        // measured at the inner width with a screen DC; a 20 px heading and a 40 px text give a
        // card 14+20+5+40+14 = 93 px high at 96 DPI.
        const int top = y, inner_x = x + px(3 + 16), inner_w = w - px(3 + 16 + 16);
        HDC dc = GetDC(hwnd());
        const int hh = text_height(dc, widen(card.heading), fonts()[H2], inner_w);
        const int th = text_height(dc, widen(card.text), fonts()[BODY], inner_w);
        ReleaseDC(hwnd(), dc);
        const int height = px(14) + hh + px(5) + th + px(14);
        add(shape(Item::Type::fill, RECT{x, top, x + w, top + height}, card.accent, STEP_ITEMS));
        add(shape(Item::Type::fill, RECT{x + px(3), top, x + w, top + height}, PANEL, STEP_ITEMS));
        add_text(inner_x, top + px(14), inner_w, card.heading, H2, card.accent, STEP_ITEMS);
        add_text(inner_x, top + px(14) + hh + px(5), inner_w, card.text, BODY, DIM, STEP_ITEMS);
        // Only the first card is followed by an 18 px gap.
        y = top + height + (i == 0 ? px(18) : 0);
      }
      if (!v.welcome_note.empty()) text(v.welcome_note, BODY, DIM);
      break;
    }
    case wizard::SYNC_KEY:
    case wizard::SOFTTRADE:
      text(v.step == wizard::SYNC_KEY ? wizard::KEY_TEXT : wizard::FOLDER_TEXT, BODY, DIM);
      entry_row(6, 6);
      // step_button_ is never null here, because build_step creates it on both SYNC_KEY and
      // SOFTTRADE.
      button_row(*step_button_, 12, 12);
      y = message_line(x, y, w, 6, 6, v.message, BODY);
      break;
    case wizard::SCHEDULE:
      text(wizard::SCHEDULE_TEXT, BODY, DIM);
      for (auto& choice : choices_) {
        choice->place(x, y + px(2), w);
        y += px(2) + choice->height() + px(2);
      }
      y = message_line(x, y, w, 14, 0, v.message, SMALL);
      text(wizard::DEST_LABEL, BODY, DIM, 16, 2);
      entry_row(2, 2);
      text(wizard::DEST_NOTE, SMALL, FAINT, 4);
      break;
    case wizard::INSTALL:
      // The log starts 10 px below y, and its height is the room down to bottom less 20 px, never
      // less than 60 px. y then jumps to bottom, so any error text goes below the log.
      log_->place(x, y + px(10), w, std::max(px(60), bottom - y - px(20)));
      y = bottom;
      break;
    case wizard::DONE:
      text(v.done_title, H1, v.done_colour);
      text(v.done_text, BODY, DIM);
      button_row(*step_button_, 14, 14);
      break;
    default:
      break;
  }
  // Any error in the view is added in red under the body of whatever step is shown.
  if (!v.error.empty()) text(v.error, SMALL, RED, 6);
  return y;
}

void WizardWindow::on_layout() {
  // A layout that runs before the constructor has created the buttons does nothing.
  if (!next_) return;
  const wizard::WizardView& v = model_.view();
  const SIZE size = client();
  drop_layer(FRAME);
  drop_layer(STEP_ITEMS);
  rail_->resize(size.cy);
  const int x = px(RAIL_WIDTH + BODY_INSET), w = size.cx - x - px(BODY_INSET);

  int y = px(26);
  y += add_text(x, y, w, v.title, DISPLAY, INK, FRAME) + px(6);
  // An empty subtitle is drawn as one space so that the heading keeps the same height on every
  // step.
  y += add_text(x, y, w, v.subtitle.empty() ? " " : v.subtitle, BODY, DIM, FRAME) + px(16);

  // The footer buttons sit 20 px above the 1 px divider that runs along the bottom of the window.
  const int foot_y = size.cy - px(1 + 20) - next_->height();
  back_->move(x, foot_y);
  next_->move(x + w - next_->width(), foot_y);
  if (!v.hint.empty()) {
    // The hint fills the space between Back and Next with 14 px gaps, right-aligned on one line;
    // its box bottom is then set to the buttons' bottom so that DT_VCENTER centres it on their
    // height.
    const int right = x + w - next_->width() - px(14);
    const int left = back_->width() + x + px(14);
    add_text(left, foot_y, right - left, v.hint, SMALL, FAINT, FRAME,
             DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    items().back().box.bottom = foot_y + next_->height();
  }
  add(shape(Item::Type::fill, RECT{px(RAIL_WIDTH), size.cy - px(1), size.cx, size.cy}, LINE,
            FRAME));

  layout_body(x, y, w, foot_y - px(20));
  repaint();
}

// Opens the shell folder dialog at the destination or SoftTrade folder text and hands the chosen
// path to the model. Cancelling, or a choice with no file-system path, changes nothing. title and
// start stay alive for the whole modal call, because the dialog reads through their pointers.
void WizardWindow::browse(bool dest) {
  const wizard::WizardView& v = model_.view();
  const std::wstring title = widen(dest ? wizard::DEST_DIALOG_TITLE : wizard::FOLDER_DIALOG_TITLE);
  const std::wstring start = widen(dest ? v.dest_text : v.folder_text);
  BROWSEINFOW info{};
  info.hwndOwner = hwnd();
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  info.lpfn = browse_started;
  info.lParam = reinterpret_cast<LPARAM>(start.empty() ? nullptr : start.c_str());
  PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
  if (!chosen) return;
  wchar_t path[MAX_PATH] = {};
  const bool ok = SHGetPathFromIDListW(chosen, path);
  // The ID list is freed whether or not it converted to a path.
  CoTaskMemFree(chosen);
  if (!ok) return;
  if (dest) {
    model_.dest_chosen(narrow(path));
  } else {
    model_.folder_chosen(narrow(path));
  }
}

}  // namespace quillfeed::win32
