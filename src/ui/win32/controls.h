// The drawn controls of both windows as small window classes: the rounded
// button, the step rail, the schedule choice, the entry (a native EDIT on a
// drawn field) and the log box, plus the main window that paints labels,
// cards and fills below them and runs the message loop with keyboard use
// (Tab, Enter for the default action, Esc). UI thread only.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/win32/theme.h"

namespace quillfeed::win32 {

// Posted by a job's thread to the window whose model started it.
inline constexpr UINT WM_JOB_DONE = WM_APP + 1;
inline constexpr UINT WM_DEFERRED = WM_APP + 2;

// The DPI of the main window; every size of the layout is given at 96 DPI and
// scaled with px().
int dpi();
void set_dpi(int value);
int px(int logical);

// The fonts now in force (remade by the main window for its DPI).
Fonts& fonts();

// ---- Drawn button -------------------------------------------------------------

class RoundButton {
 public:
  using Kind = ButtonKind;
  using Command = std::function<void()>;

  // Without a width the button fits its text: at least 96 px, text + 44 px.
  RoundButton(HWND parent, std::wstring text, Command command, Kind kind = Kind::ghost,
              std::optional<int> width = std::nullopt, int height = BUTTON_HEIGHT, Colour bg = BG);
  ~RoundButton();
  RoundButton(const RoundButton&) = delete;
  RoundButton& operator=(const RoundButton&) = delete;

  void configure_state(bool enabled);
  void set_text(std::wstring text);
  void set_kind(Kind kind);
  // What a left press, Space or Enter on the focused button does.
  void press();
  void move(int x, int y);

  HWND hwnd() const { return hwnd_; }
  bool enabled() const { return enabled_; }
  const std::wstring& text() const { return text_; }
  int width() const;   // physical pixels
  int height() const;  // physical pixels
  static RoundButton* from(HWND hwnd);

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  std::optional<LRESULT> handle(HWND hwnd, UINT msg, WPARAM wp);
  void fit();
  void paint(HDC dc, const RECT& rc);

  HWND hwnd_ = nullptr;
  std::wstring text_;
  Command command_;
  Kind kind_;
  std::optional<int> fixed_width_;
  int height_;
  Colour bg_;
  bool enabled_ = true;
  bool hover_ = false;
  bool cursor_set_ = false;
};

// ---- Step rail ----------------------------------------------------------------

class Rail {
 public:
  Rail(HWND parent, std::vector<std::wstring> steps, int width = RAIL_WIDTH, int height = 520);
  ~Rail();
  Rail(const Rail&) = delete;
  Rail& operator=(const Rail&) = delete;
  void draw(int current);
  void resize(int height);
  HWND hwnd() const { return hwnd_; }

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  void paint(HDC dc, const RECT& rc);
  HWND hwnd_ = nullptr;
  std::vector<std::wstring> steps_;
  int current_ = 0;
};

// ---- Schedule choice (a drawn radio button) -----------------------------------

class Choice {
 public:
  Choice(HWND parent, std::wstring text, std::function<void()> on_pick);
  ~Choice();
  Choice(const Choice&) = delete;
  Choice& operator=(const Choice&) = delete;
  void set_selected(bool on);
  bool selected() const { return selected_; }
  void place(int x, int y, int w);
  int height() const;
  HWND hwnd() const { return hwnd_; }

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  std::optional<LRESULT> handle(HWND hwnd, UINT msg, WPARAM wp);
  void paint(HDC dc, const RECT& rc);
  HWND hwnd_ = nullptr;
  std::wstring text_;
  std::function<void()> on_pick_;
  bool selected_ = false;
  bool hover_ = false;
};

// ---- Entry and log box ----------------------------------------------------------

// A single-line EDIT on a PANEL_HI field with a 10 px inner border and a 1 px
// ring, LINE without focus and ACCENT with it. `password` masks the text.
class Entry {
 public:
  Entry(HWND parent, bool password = false);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  void place(int x, int y, int w);
  int height() const;
  std::string text() const;  // UTF-8
  void set_text(const std::string& utf8);
  // Called on every change of the text by the user.
  void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }
  void focus();
  HWND hwnd() const { return frame_; }

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  std::optional<LRESULT> handle(HWND hwnd, UINT msg, WPARAM wp);
  void paint(HDC dc, const RECT& rc);
  HWND frame_ = nullptr;
  HWND edit_ = nullptr;
  HBRUSH brush_ = nullptr;
  bool focused_ = false;
  bool setting_ = false;
  std::function<void()> on_change_;
};

// A read-only, word-wrapping MONO text area on "#0A0F18" with a 10 px inner
// border; its window places it.
class LogBox {
 public:
  explicit LogBox(HWND parent);
  ~LogBox();
  LogBox(const LogBox&) = delete;
  LogBox& operator=(const LogBox&) = delete;
  void place(int x, int y, int w, int h);
  // Adds text and a line break at the end and scrolls to it.
  void append(const std::string& utf8);
  void set_text(const std::string& utf8);
  std::string text() const;
  HWND hwnd() const { return frame_; }

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  std::optional<LRESULT> handle(HWND hwnd, UINT msg, WPARAM wp);
  void paint(HDC dc, const RECT& rc);
  HWND frame_ = nullptr;
  HWND edit_ = nullptr;
  HBRUSH brush_ = nullptr;
};

// ---- Main window --------------------------------------------------------------

// The program's main window: BG background, the drawn icon, fonts picked for
// this PC, w x h (also the minimum), centred across and a third of the free
// height down. It paints its items below its child controls and hands
// keyboard, size, DPI and job messages to the face that owns it.
class MainWindow {
 public:
  MainWindow(const std::wstring& title, int w, int h);
  virtual ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Shows the window and runs the message loop until it is destroyed.
  int run();
  void close();

  HWND hwnd() const { return hwnd_; }
  std::vector<Item>& items() { return items_; }
  void drop_layer(int layer);
  void add(Item item) { items_.push_back(std::move(item)); }
  // Adds a text item at (x, y) wrapped to w; returns its height.
  int add_text(int x, int y, int w, const std::string& utf8, FontName font, Colour colour,
               int layer, UINT format = 0);
  void repaint();
  SIZE client() const;

  // Safe to call from any thread, also after the window is gone: makes the
  // window's thread run on_wake() through the message queue.
  std::function<void()> waker() const;
  // Runs fn on this window's thread once the current message is handled.
  void defer(std::function<void()> fn);

 protected:
  virtual void on_enter() {}
  virtual void on_escape() { close(); }
  virtual void on_layout() {}
  virtual bool on_close() { return true; }
  virtual void on_wake() {}

 private:
  static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);
  LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

  HWND hwnd_ = nullptr;
  HICON icon_big_ = nullptr;
  HICON icon_small_ = nullptr;
  int min_w_, min_h_;
  std::vector<Item> items_;
  // Shared with the job threads, which may outlive the window.
  struct Mailbox {
    std::mutex mutex;
    HWND hwnd = nullptr;
  };
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::vector<std::function<void()>> deferred_;
};

}  // namespace quillfeed::win32
