/*
 * Draws the Win32 interface: a set of owner-drawn child controls (a button, a step rail, a
 * radio-style choice, a text entry and a log box) and the top-level window that hosts them and
 * paints a list of shape and text items. Each control registers its window class once, passes
 * `this` through CreateWindowExW, and is found again through GWLP_USERDATA by the shared
 * control_proc, which double-buffers WM_PAINT and sends other messages to the control's handle.
 * Sizes are given in 96-DPI logical units and scaled by px using the process-wide DPI and font
 * set, which MainWindow's constructor sets from its own window and rebuilds on WM_DPICHANGED.
 * MainWindow's message loop turns Enter and Escape into button presses or callbacks, and other
 * threads reach the UI thread only through the message that waker posts.
 */
#include "ui/win32/controls.h"

#include <windowsx.h>

#include <stdexcept>

namespace quillfeed::win32 {

namespace {

// Process-wide DPI used by px; it starts at 96, where logical and physical pixels are the same,
// and set_dpi keeps it positive.
int g_dpi = 96;
// One font set shared by every control and by MainWindow's painting.
Fonts g_fonts;

// The class names double as type tags: RoundButton::from compares a window's class name with
// BUTTON_CLASS before trusting its user data.
constexpr const wchar_t* BUTTON_CLASS = L"QuillfeedButton";
constexpr const wchar_t* RAIL_CLASS = L"QuillfeedRail";
constexpr const wchar_t* CHOICE_CLASS = L"QuillfeedChoice";
constexpr const wchar_t* ENTRY_CLASS = L"QuillfeedEntry";
constexpr const wchar_t* LOG_CLASS = L"QuillfeedLog";
constexpr const wchar_t* WINDOW_CLASS = L"QuillfeedWindow";

// The height of one line of text in `font`, measured on the screen.
int line_height(HFONT font) {
  HDC dc = GetDC(nullptr);
  // The sample text "Ag" spans ascender and descender; the width of 1000 is only a wrap limit wide
  // enough that the sample stays on one line.
  const int h = text_height(dc, L"Ag", font, 1000);
  ReleaseDC(nullptr, dc);
  return h;
}

void register_class(const wchar_t* name, WNDPROC proc, HCURSOR cursor) {
  WNDCLASSEXW wc{};
  // Registration happens once per class: later constructors find the class already there and
  // return, so the first registration's procedure and cursor are the ones kept.
  if (GetClassInfoExW(GetModuleHandleW(nullptr), name, &wc)) return;
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = cursor;
  wc.lpszClassName = name;
  RegisterClassExW(&wc);
}

template <class T>
T* self(HWND hwnd) {
  // Null before WM_NCCREATE has stored the pointer, and again after a destructor zeroes it; every
  // caller checks for null.
  return reinterpret_cast<T*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

template <class T>
void attach(HWND hwnd, UINT msg, LPARAM lp) {
  // WM_NCCREATE carries the lpCreateParams each constructor passes as `this`; storing it here lets
  // every later message find the object. Messages that arrive before it find null and go to the
  // default procedure.
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
}

// Paints through an off-screen bitmap so that nothing flickers.
template <class Fn>
void buffered_paint(HWND hwnd, Fn draw) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT rc;
  GetClientRect(hwnd, &rc);
  HDC mem = CreateCompatibleDC(dc);
  // The size is clamped to at least 1 so that a zero-sized client area still gets a valid bitmap.
  HBITMAP bmp = CreateCompatibleBitmap(dc, std::max<int>(rc.right, 1), std::max<int>(rc.bottom, 1));
  // The previous bitmap is kept so it can be selected back before the buffer is deleted.
  HGDIOBJ old = SelectObject(mem, bmp);
  draw(mem, rc);
  // The whole client area is copied in one blit, so the screen never shows a half-drawn frame.
  BitBlt(dc, 0, 0, rc.right, rc.bottom, mem, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  DeleteObject(bmp);
  DeleteDC(mem);
  EndPaint(hwnd, &ps);
}

void fill(HDC dc, const RECT& rc, Colour colour) {
  HBRUSH brush = CreateSolidBrush(rgb(colour));
  FillRect(dc, &rc, brush);
  DeleteObject(brush);
}

void track_leave(HWND hwnd) {
  // TME_LEAVE fires only once per request, so set_hover asks again each time the pointer comes
  // back.
  TRACKMOUSEEVENT tme{sizeof(tme), TME_LEAVE, hwnd, 0};
  TrackMouseEvent(&tme);
}

// The window procedure every drawn control shares: it finds the control the
// window was made for, paints it through a buffer and never erases the
// background (so nothing flickers), and hands every other message to the
// control's `handle`; what that leaves goes to the default procedure.
template <class T>
LRESULT control_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, void (T::*paint)(HDC, const RECT&),
                     std::optional<LRESULT> (T::*handle)(HWND, UINT, WPARAM) = nullptr) {
  attach<T>(hwnd, msg, lp);
  T* control = self<T>(hwnd);
  if (!control) return DefWindowProcW(hwnd, msg, wp, lp);
  if (msg == WM_PAINT) {
    // The paint step is always handled here and never reaches handle.
    buffered_paint(hwnd, [&](HDC dc, const RECT& rc) { (control->*paint)(dc, rc); });
    return 0;
  }
  // Returning 1 reports the background as erased; the buffered paint fills it instead.
  if (msg == WM_ERASEBKGND) return 1;
  if (handle)
    if (auto result = (control->*handle)(hwnd, msg, wp)) return *result;
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Pointer-aware controls redraw when the pointer comes or goes, and ask to be
// told when it leaves.
void set_hover(HWND hwnd, bool& hover, bool on) {
  // Repeated WM_MOUSEMOVE messages with the pointer already inside return here, so leave tracking
  // is armed and the control repainted only on a real change.
  if (hover == on) return;
  hover = on;
  if (on) track_leave(hwnd);
  InvalidateRect(hwnd, nullptr, FALSE);
}

// A focus ring is drawn by the control itself: a change of focus redraws it.
bool is_focus_change(UINT msg) { return msg == WM_SETFOCUS || msg == WM_KILLFOCUS; }

// The colours of the EDIT inside an entry or a log box.
LRESULT edit_colours(WPARAM wp, Colour text, Colour background, HBRUSH brush) {
  // For WM_CTLCOLOR* messages the wParam is the child EDIT's DC; the returned brush paints its
  // background. The brush belongs to the control and is deleted by its destructor.
  HDC dc = reinterpret_cast<HDC>(wp);
  SetTextColor(dc, rgb(text));
  SetBkColor(dc, rgb(background));
  return reinterpret_cast<LRESULT>(brush);
}

// A read-only EDIT, such as the log box's, asks with WM_CTLCOLORSTATIC rather than
// WM_CTLCOLOREDIT, so both are answered.
bool is_edit_colour_query(UINT msg) { return msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORSTATIC; }

}  // namespace

int dpi() { return g_dpi; }
void set_dpi(int value) { g_dpi = value > 0 ? value : 96; }
// Scales a 96-DPI length to the current DPI with rounding: at 144 DPI, px(10) = MulDiv(10, 144,
// 96) = 15.
int px(int logical) { return MulDiv(logical, g_dpi, 96); }
Fonts& fonts() { return g_fonts; }

// ---- Drawn button -------------------------------------------------------------

RoundButton::RoundButton(HWND parent, std::wstring text, Command command, ButtonKind kind,
                         std::optional<int> width, int height, Colour bg)
    : text_(std::move(text)),
      command_(std::move(command)),
      kind_(kind),
      fixed_width_(width),
      height_(height),
      bg_(bg) {
  register_class(BUTTON_CLASS, proc, LoadCursorW(nullptr, IDC_ARROW));
  // The initial size comes from the fixed width or BUTTON_MIN_WIDTH; fit then replaces the width
  // with one sized to the text.
  hwnd_ = CreateWindowExW(0, BUTTON_CLASS, text_.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0,
                          px(width.value_or(BUTTON_MIN_WIDTH)), px(height), parent, nullptr,
                          GetModuleHandleW(nullptr), this);
  fit();
}

RoundButton::~RoundButton() {
  // The user data is cleared before DestroyWindow so that messages sent while the window is
  // destroyed go to the default procedure instead of this object.
  if (hwnd_) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
}

RoundButton* RoundButton::from(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  // Only a window of the button class can be treated as a RoundButton; any other window gives
  // null.
  return lstrcmpW(name, BUTTON_CLASS) == 0 ? self<RoundButton>(hwnd) : nullptr;
}

// Unlike height, which scales the stored logical height, the width is read back in physical pixels
// from the live window.
int RoundButton::width() const {
  RECT rc;
  GetWindowRect(hwnd_, &rc);
  return rc.right - rc.left;
}

int RoundButton::height() const { return px(height_); }

void RoundButton::fit() {
  int w = px(fixed_width_.value_or(BUTTON_MIN_WIDTH));
  // A fixed width is only scaled; otherwise the width follows the text. For example, at 192 DPI
  // text measuring 200 pixels counts as 100 logical pixels for fitted_width, and the result is
  // doubled again by px.
  if (!fixed_width_) {
    HDC dc = GetDC(hwnd_);
    // Measured at this DPI; the fit rule is given at 96.
    const double measured = text_width(dc, text_, fonts()[button_look(kind_).font]) * 96.0 / dpi();
    w = px(fitted_width(measured));
    ReleaseDC(hwnd_, dc);
  }
  SetWindowPos(hwnd_, nullptr, 0, 0, w, px(height_), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void RoundButton::configure_state(bool enabled) {
  enabled_ = enabled;
  // Until the first call here, WM_SETCURSOR is left to the class arrow cursor.
  cursor_set_ = true;
  // Hover is dropped so that a button enabled again does not show its hover colour until the
  // pointer moves over it.
  if (!enabled) hover_ = false;
  // A disabled window is skipped by Tab and gets no clicks.
  if (!enabled && GetFocus() == hwnd_) SetFocus(GetParent(hwnd_));
  EnableWindow(hwnd_, enabled);
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void RoundButton::set_text(std::wstring text) {
  text_ = std::move(text);
  SetWindowTextW(hwnd_, text_.c_str());
  // The width depends on the text unless it is fixed, so the button is refitted.
  fit();
}

void RoundButton::set_kind(Kind kind) {
  kind_ = kind;
  // The kind selects the font through button_look, so the width is measured again.
  fit();
}

void RoundButton::press() {
  // Clicks, Space and Enter in handle, and Enter in MainWindow::run, all land here, so a disabled
  // button or one with no command does nothing.
  if (enabled_ && command_) {
    // The command may destroy this button (a step change): keep a copy.
    Command command = command_;
    command();
  }
}

void RoundButton::move(int x, int y) {
  SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void RoundButton::paint(HDC dc, const RECT& rc) {
  fill(dc, rc, bg_);
  const ButtonLook c = button_look(kind_);
  // Disabled takes priority over hover, and hover over the normal fill.
  const Colour fill_colour = !enabled_ ? DISABLED_FILL : hover_ ? c.hover : c.fill;
  {
    Gdiplus::Graphics g(dc);
    g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    Gdiplus::GraphicsPath path;
    // The shape is inset one pixel from every edge so the antialiased outline is not clipped.
    round_rect(path, 1, 1, rc.right - 1.0f, rc.bottom - 1.0f,
               static_cast<float>(px(BUTTON_RADIUS)));
    Gdiplus::SolidBrush brush(argb(fill_colour));
    g.FillPath(&brush, &path);
    if (enabled_ && GetFocus() == hwnd_) {
      // A thin ring shows where the keyboard is; the mouse never needs it.
      Gdiplus::GraphicsPath ring;
      // The focus ring sits one pixel further in, with a smaller radius of 9 logical pixels, and
      // is drawn in INK at alpha 150.
      round_rect(ring, 2, 2, rc.right - 2.0f, rc.bottom - 2.0f, static_cast<float>(px(9)));
      Gdiplus::Pen pen(argb(INK, 150), 1.5f);
      g.DrawPath(&pen, &ring);
    }
  }
  draw_text(dc, text_, fonts()[c.font], rgb(enabled_ ? c.text : DISABLED_TEXT), rc,
            DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
}

LRESULT CALLBACK RoundButton::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return control_proc(hwnd, msg, wp, lp, &RoundButton::paint, &RoundButton::handle);
}

std::optional<LRESULT> RoundButton::handle(HWND hwnd, UINT msg, WPARAM wp) {
  if (is_focus_change(msg)) {
    InvalidateRect(hwnd, nullptr, FALSE);
    return 0;
  }
  switch (msg) {
    case WM_MOUSEMOVE:
      if (enabled_) set_hover(hwnd, hover_, true);
      return 0;
    case WM_MOUSELEAVE:
      set_hover(hwnd, hover_, false);
      return 0;
    case WM_LBUTTONDOWN:
      if (enabled_) SetFocus(hwnd);
      press();
      return 0;
    case WM_KEYDOWN:
      // Other keys go to the default procedure, which leaves Tab and arrows to the dialog
      // navigation in MainWindow::run.
      if (wp != VK_SPACE && wp != VK_RETURN) return std::nullopt;
      press();
      return 0;
    case WM_SETCURSOR:
      // Returning TRUE tells Windows the cursor has been set, so the hand replaces the class arrow
      // only while the button is enabled.
      if (!cursor_set_ || !enabled_) return std::nullopt;
      SetCursor(LoadCursorW(nullptr, IDC_HAND));
      return TRUE;
    case WM_GETDLGCODE:
      // This marks the window as a push button that is not the default one, for IsDialogMessageW.
      return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
  }
  return std::nullopt;
}

// ---- Step rail ----------------------------------------------------------------

Rail::Rail(HWND parent, std::vector<std::wstring> steps, int width, int height)
    : steps_(std::move(steps)) {
  register_class(RAIL_CLASS, proc, LoadCursorW(nullptr, IDC_ARROW));
  // Without WS_TABSTOP or a handle, the rail takes no keyboard focus and only paints.
  hwnd_ = CreateWindowExW(0, RAIL_CLASS, L"", WS_CHILD | WS_VISIBLE, 0, 0, px(width), px(height),
                          parent, nullptr, GetModuleHandleW(nullptr), this);
}

Rail::~Rail() {
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  DestroyWindow(hwnd_);
}

void Rail::draw(int current) {
  // Steps before `current` are drawn as done, the one at `current` as active and the rest as
  // upcoming.
  current_ = current;
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void Rail::resize(int height) {
  SetWindowPos(hwnd_, nullptr, 0, 0, px(RAIL_WIDTH), height, SWP_NOZORDER | SWP_NOACTIVATE);
}

void Rail::paint(HDC dc, const RECT& rc) {
  fill(dc, rc, RAIL);
  // Turns a logical rectangle into physical pixels for every item drawn below.
  auto at = [](int x, int y, int w, int h) { return RECT{px(x), px(y), px(x + w), px(y + h)}; };
  std::vector<Item> items;
  items.push_back(shape(Item::Type::disc, at(28, 30, 24, 24), ACCENT, 0));
  HFONT logo = fonts().custom(H2, 10, true);
  HFONT name = fonts().custom(H1, 12, true);
  // The header disc is painted before the header text so that "QF" lands on top of it.
  paint_items(dc, items, fonts());
  const UINT centred = DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
  const UINT west = DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX;
  draw_text(dc, L"QF", logo, rgb(ACCENT_INK), at(20, 32, 40, 20), centred);
  draw_text(dc, L"Quillfeed", name, rgb(INK), at(64, 26, 160, 20), west);
  draw_text(dc, L"Setup", fonts()[SMALL], rgb(FAINT), at(64, 44, 160, 16), west);
  HFONT number = fonts().custom(STEP, 9, true);
  items.clear();
  // Shapes are collected for every step and painted in one pass, and the numbers and names follow
  // in a second loop so that they lie over the discs.
  for (int i = 0; i < static_cast<int>(steps_.size()); ++i) {
    const int y = rail_step_y(i);
    // With current_ = 2, steps 0 and 1 are done and get check marks, step 2 shows "3" as current,
    // and later steps show faint numbers.
    const bool done = i < current_, current = i == current_;
    // A connector runs down from each step to the next, so the last step has none.
    if (i + 1 < static_cast<int>(steps_.size())) {
      items.push_back(shape(Item::Type::fill, at(39, y + 14, 2, 28), done ? ACCENT_DK : LINE, 0));
    }
    const Colour dot = done || current ? ACCENT : RAIL;
    const Colour ring = done || current ? ACCENT : LINE;
    items.push_back(shape(Item::Type::disc, at(30, y - 10, 20, 20), dot, 0));
    // The ring lies one pixel inside the disc, with a stroke two logical pixels wide.
    items.push_back(shape(Item::Type::ring, at(31, y - 9, 18, 18), ring, 0, float(px(2))));
  }
  paint_items(dc, items, fonts());
  for (int i = 0; i < static_cast<int>(steps_.size()); ++i) {
    const int y = rail_step_y(i);
    const bool done = i < current_, current = i == current_;
    const std::wstring mark = done ? L"\u2713" : std::to_wstring(i + 1);
    draw_text(dc, mark, number, rgb(done || current ? ACCENT_INK : FAINT), at(30, y - 10, 20, 20),
              centred);
    draw_text(dc, steps_[i], fonts()[current ? STEP : BODY],
              rgb(current ? INK
                  : done  ? DIM
                          : FAINT),
              at(64, y - 12, 160, 24), west);
  }
}

LRESULT CALLBACK Rail::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return control_proc(hwnd, msg, wp, lp, &Rail::paint);
}

// ---- Schedule choice ------------------------------------------------------------

Choice::Choice(HWND parent, std::wstring text, std::function<void()> on_pick)
    : text_(std::move(text)), on_pick_(std::move(on_pick)) {
  register_class(CHOICE_CLASS, proc, LoadCursorW(nullptr, IDC_ARROW));
  // The width of 100 is a placeholder until place gives the real width.
  hwnd_ = CreateWindowExW(0, CHOICE_CLASS, text_.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0,
                          px(100), height(), parent, nullptr, GetModuleHandleW(nullptr), this);
}

Choice::~Choice() {
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  DestroyWindow(hwnd_);
}

int Choice::height() const {
  // The row height is one BODY line plus 14 logical pixels of padding.
  const int h = line_height(fonts()[BODY]);
  return h + px(14);
}

void Choice::place(int x, int y, int w) {
  SetWindowPos(hwnd_, nullptr, x, y, w, height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

void Choice::set_selected(bool on) {
  selected_ = on;
  InvalidateRect(hwnd_, nullptr, FALSE);
}

void Choice::paint(HDC dc, const RECT& rc) {
  fill(dc, rc, BG);
  // The dot has a 14-logical-pixel diameter and is centred vertically in the row.
  const int d = px(14), cy = rc.bottom / 2;
  const RECT dot{px(6), cy - d / 2, px(6) + d, cy - d / 2 + d};
  std::vector<Item> items;
  items.push_back(shape(Item::Type::disc, dot, selected_ ? PANEL_HI : BG, 0));
  items.push_back(shape(Item::Type::ring, dot, selected_ ? ACCENT : FAINT, 0, 1.5f));
  if (selected_) {
    // The inner dot is inset 4 logical pixels on each side of the outer one.
    const int in = px(4);
    items.push_back(shape(Item::Type::disc,
                          RECT{dot.left + in, dot.top + in, dot.right - in, dot.bottom - in},
                          ACCENT, 0));
  }
  paint_items(dc, items, fonts());
  RECT text = rc;
  text.left = dot.right + px(4);
  draw_text(dc, L"  " + text_, fonts()[BODY], rgb(hover_ ? ACCENT : INK), text,
            DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  // A plain frame marks keyboard focus, since the control draws its own focus cue.
  if (GetFocus() == hwnd_) {
    HBRUSH brush = CreateSolidBrush(rgb(LINE));
    FrameRect(dc, &rc, brush);
    DeleteObject(brush);
  }
}

LRESULT CALLBACK Choice::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return control_proc(hwnd, msg, wp, lp, &Choice::paint, &Choice::handle);
}

// Neither a click nor Space changes selected_ here; only set_selected does, so the owner's
// on_pick_ decides which choice is shown as selected.
std::optional<LRESULT> Choice::handle(HWND hwnd, UINT msg, WPARAM wp) {
  if (is_focus_change(msg)) {
    InvalidateRect(hwnd, nullptr, FALSE);
    return 0;
  }
  switch (msg) {
    case WM_MOUSEMOVE:
    case WM_MOUSELEAVE:
      set_hover(hwnd, hover_, msg == WM_MOUSEMOVE);
      return 0;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      if (on_pick_) on_pick_();
      return 0;
    case WM_KEYDOWN:
      if (wp != VK_SPACE) return std::nullopt;
      if (on_pick_) on_pick_();
      return 0;
    case WM_GETDLGCODE:
      return DLGC_BUTTON | DLGC_RADIOBUTTON;
  }
  return std::nullopt;
}

// ---- Entry ------------------------------------------------------------------------

Entry::Entry(HWND parent, bool password) {
  register_class(ENTRY_CLASS, proc, LoadCursorW(nullptr, IDC_IBEAM));
  brush_ = CreateSolidBrush(rgb(PANEL_HI));
  // The outer window only draws the padding and border; WS_EX_CONTROLPARENT lets dialog navigation
  // tab into the EDIT inside it.
  frame_ = CreateWindowExW(WS_EX_CONTROLPARENT, ENTRY_CLASS, L"", WS_CHILD | WS_VISIBLE, 0, 0,
                           px(100), height(), parent, nullptr, GetModuleHandleW(nullptr), this);
  DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;
  if (password) style |= ES_PASSWORD;
  // The inner control is a stock EDIT with no `this`; its WM_COMMAND notifications and colour
  // queries go to its parent frame_, where Entry::handle answers them.
  edit_ = CreateWindowExW(0, L"EDIT", L"", style, px(11), px(10), px(80), height() - px(20), frame_,
                          nullptr, GetModuleHandleW(nullptr), nullptr);
  SendMessageW(edit_, WM_SETFONT, reinterpret_cast<WPARAM>(fonts()[MONO]), TRUE);
  if (password) SendMessageW(edit_, EM_SETPASSWORDCHAR, 0x2022, 0);
  // Input is capped at 4096 characters.
  SendMessageW(edit_, EM_SETLIMITTEXT, 4096, 0);
}

Entry::~Entry() {
  SetWindowLongPtrW(frame_, GWLP_USERDATA, 0);
  DestroyWindow(frame_);
  DeleteObject(brush_);
}

int Entry::height() const {
  const int h = line_height(fonts()[MONO]);
  // The frame's height is one MONO line plus 22 logical pixels, 11 above and 11 below the EDIT.
  return h + px(22);
}

void Entry::place(int x, int y, int w) {
  SetWindowPos(frame_, nullptr, x, y, w, height(), SWP_NOZORDER | SWP_NOACTIVATE);
  // The EDIT is inset 11 logical pixels on each side, so its width is the frame's width less 22.
  SetWindowPos(edit_, nullptr, px(11), px(11), w - px(22), height() - px(22),
               SWP_NOZORDER | SWP_NOACTIVATE);
}

std::string Entry::text() const {
  const int n = GetWindowTextLengthW(edit_);
  // The buffer holds one extra character for the terminator that GetWindowTextW writes, then is
  // trimmed back to n.
  std::wstring out(n + 1, L'\0');
  GetWindowTextW(edit_, out.data(), n + 1);
  out.resize(n);
  return narrow(out);
}

void Entry::set_text(const std::string& utf8) {
  // SetWindowTextW makes the EDIT send EN_CHANGE; the flag stops that from reaching on_change_, so
  // the callback fires only for the user's edits.
  setting_ = true;
  SetWindowTextW(edit_, widen(utf8).c_str());
  setting_ = false;
}

void Entry::focus() { SetFocus(edit_); }

LRESULT CALLBACK Entry::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return control_proc(hwnd, msg, wp, lp, &Entry::paint, &Entry::handle);
}

void Entry::paint(HDC dc, const RECT& rc) {
  fill(dc, rc, PANEL_HI);
  HBRUSH ring = CreateSolidBrush(rgb(focused_ ? ACCENT : LINE));
  FrameRect(dc, &rc, ring);
  DeleteObject(ring);
}

std::optional<LRESULT> Entry::handle(HWND hwnd, UINT msg, WPARAM wp) {
  if (is_edit_colour_query(msg)) return edit_colours(wp, INK, PANEL_HI, brush_);
  switch (msg) {
    case WM_LBUTTONDOWN:
      // A click on the frame's padding moves focus into the EDIT.
      focus();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wp) == EN_SETFOCUS || HIWORD(wp) == EN_KILLFOCUS) {
        focused_ = HIWORD(wp) == EN_SETFOCUS;
        // Gaining focus selects all the text, so typing replaces it.
        if (focused_) SendMessageW(edit_, EM_SETSEL, 0, -1);
        InvalidateRect(hwnd, nullptr, FALSE);
      } else if (HIWORD(wp) == EN_CHANGE && !setting_ && on_change_) {
        on_change_();
      }
      return 0;
  }
  return std::nullopt;
}

// ---- Log box ------------------------------------------------------------------------

LogBox::LogBox(HWND parent) {
  register_class(LOG_CLASS, proc, LoadCursorW(nullptr, IDC_ARROW));
  brush_ = CreateSolidBrush(rgb(LOG_BG));
  // The log box uses the same frame-around-EDIT layout as Entry, with a multi-line, read-only
  // EDIT.
  frame_ = CreateWindowExW(WS_EX_CONTROLPARENT, LOG_CLASS, L"", WS_CHILD | WS_VISIBLE, 0, 0,
                           px(100), px(100), parent, nullptr, GetModuleHandleW(nullptr), this);
  edit_ = CreateWindowExW(
      0, L"EDIT", L"",
      WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, px(10),
      px(10), px(80), px(80), frame_, nullptr, GetModuleHandleW(nullptr), nullptr);
  SendMessageW(edit_, WM_SETFONT, reinterpret_cast<WPARAM>(fonts()[MONO]), TRUE);
  // A limit of 0 lifts the EDIT's default text cap, so a long log is not cut off.
  SendMessageW(edit_, EM_SETLIMITTEXT, 0, 0);
  // The dark field shows no light scroll bar; the wheel and keys still scroll.
  ShowScrollBar(edit_, SB_VERT, FALSE);
}

LogBox::~LogBox() {
  SetWindowLongPtrW(frame_, GWLP_USERDATA, 0);
  DestroyWindow(frame_);
  DeleteObject(brush_);
}

void LogBox::place(int x, int y, int w, int h) {
  SetWindowPos(frame_, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  SetWindowPos(edit_, nullptr, px(10), px(10), w - px(20), h - px(20),
               SWP_NOZORDER | SWP_NOACTIVATE);
  // The bar is hidden again after every resize and text change, not only once at creation.
  ShowScrollBar(edit_, SB_VERT, FALSE);
}

namespace {
std::wstring with_crlf(const std::string& utf8) {
  std::wstring out;
  for (wchar_t c : widen(utf8)) {
    // The EDIT breaks lines only at "\r\n", so each "\n" gets a "\r" before it: "a\nb" becomes
    // "a\r\nb".
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}
}  // namespace

void LogBox::append(const std::string& utf8) {
  // Each call adds one line: append("done") adds "done\r\n" at the end.
  const std::wstring line = with_crlf(utf8 + "\n");
  const int end = GetWindowTextLengthW(edit_);
  // An empty selection at the end makes EM_REPLACESEL insert there without replacing the text, and
  // EM_SCROLLCARET then keeps the newest line in view.
  SendMessageW(edit_, EM_SETSEL, end, end);
  SendMessageW(edit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
  SendMessageW(edit_, EM_SCROLLCARET, 0, 0);
  ShowScrollBar(edit_, SB_VERT, FALSE);
}

void LogBox::set_text(const std::string& utf8) {
  SetWindowTextW(edit_, with_crlf(utf8).c_str());
  ShowScrollBar(edit_, SB_VERT, FALSE);
}

std::string LogBox::text() const {
  const int n = GetWindowTextLengthW(edit_);
  std::wstring out(n + 1, L'\0');
  GetWindowTextW(edit_, out.data(), n + 1);
  out.resize(n);
  // Every "\r" is removed, so text read back uses plain "\n" line breaks, as set_text and append
  // take them.
  std::string s = narrow(out), clean;
  for (char c : s) {
    if (c != '\r') clean += c;
  }
  return clean;
}

LRESULT CALLBACK LogBox::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return control_proc(hwnd, msg, wp, lp, &LogBox::paint, &LogBox::handle);
}

void LogBox::paint(HDC dc, const RECT& rc) { fill(dc, rc, LOG_BG); }

std::optional<LRESULT> LogBox::handle(HWND, UINT msg, WPARAM wp) {
  if (is_edit_colour_query(msg)) return edit_colours(wp, DIM, LOG_BG, brush_);
  return std::nullopt;
}

// ---- Main window --------------------------------------------------------------

MainWindow::MainWindow(const std::wstring& title, int w, int h) : min_w_(w), min_h_(h) {
  register_class(WINDOW_CLASS, proc, LoadCursorW(nullptr, IDC_ARROW));
  // WS_CLIPCHILDREN keeps the window's own painting from drawing over the child controls.
  hwnd_ = CreateWindowExW(WS_EX_CONTROLPARENT, WINDOW_CLASS, title.c_str(),
                          WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, w, h,
                          nullptr, nullptr, GetModuleHandleW(nullptr), this);
  // The mailbox is what waker posts through, so it must name the window before any waker runs.
  mailbox_->hwnd = hwnd_;
  // The DPI is set before the fonts and px-based sizes below are computed.
  set_dpi(GetDpiForWindow(hwnd_));
  // Any failure to make the icon leaves the default one.
  icon_big_ = app_icon(64);
  icon_small_ = app_icon(32);
  if (icon_big_) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_big_));
  if (icon_small_) {
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_small_));
  }
  fonts().make(theme::fonts(installed_families()), dpi());
  // The size is that of the client area, where the layout lives.
  RECT rc{0, 0, px(w), px(h)};
  AdjustWindowRectExForDpi(&rc, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT, dpi());
  const int ww = rc.right - rc.left, wh = rc.bottom - rc.top;
  const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
  const Point at = place(sw, sh, ww, wh);
  SetWindowPos(hwnd_, nullptr, at.x, at.y, ww, wh, SWP_NOZORDER | SWP_NOACTIVATE);
}

MainWindow::~MainWindow() {
  {
    // Clearing the mailbox under its lock first means a waker on another thread can no longer post
    // to this window once destruction starts.
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->hwnd = nullptr;
  }
  // After WM_NCDESTROY hwnd_ is already null, so a window the user closed is not destroyed twice.
  if (hwnd_) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  if (icon_big_) DestroyIcon(icon_big_);
  if (icon_small_) DestroyIcon(icon_small_);
}

void MainWindow::close() {
  // Posting WM_CLOSE, rather than destroying the window, lets on_close refuse.
  if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

SIZE MainWindow::client() const {
  RECT rc;
  GetClientRect(hwnd_, &rc);
  return {rc.right, rc.bottom};
}

void MainWindow::drop_layer(int layer) {
  // Items are grouped by layer, so one part of the screen can be rebuilt by dropping its layer and
  // adding new items.
  std::erase_if(items_, [layer](const Item& i) { return i.layer == layer; });
}

int MainWindow::add_text(int x, int y, int w, const std::string& utf8, FontName font, Colour colour,
                         int layer, UINT format) {
  const std::wstring text = widen(utf8);
  HDC dc = GetDC(hwnd_);
  // The height is measured with the text wrapped to width w and returned, so callers can stack
  // lines by adding each result to y.
  const int h = text_height(dc, text, fonts()[font], w);
  ReleaseDC(hwnd_, dc);
  Item item = shape(Item::Type::text, RECT{x, y, x + w, y + h}, colour, layer);
  item.text = text;
  item.font = font;
  // A zero format keeps whatever format shape gave the item.
  if (format) item.format = format;
  item.layer = layer;
  items_.push_back(std::move(item));
  return h;
}

void MainWindow::repaint() { InvalidateRect(hwnd_, nullptr, FALSE); }

std::function<void()> MainWindow::waker() const {
  // The lambda holds its own copy of mailbox_ and checks hwnd under the mutex, so once the window
  // is gone it posts nothing; on_wake then runs on the UI thread.
  return [box = mailbox_] {
    std::lock_guard lock(box->mutex);
    if (box->hwnd) PostMessageW(box->hwnd, WM_JOB_DONE, 0, 0);
  };
}

void MainWindow::defer(std::function<void()> fn) {
  deferred_.push_back(std::move(fn));
  // Every call posts a message, but the first WM_DEFERRED runs the whole queue, so later messages
  // find it empty.
  PostMessageW(hwnd_, WM_DEFERRED, 0, 0);
}

int MainWindow::run() {
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // With the focus on no window, keys come as "system" keys to the active
    // window; without Alt they are plain keys here too.
    const bool key =
        msg.message == WM_KEYDOWN || (msg.message == WM_SYSKEYDOWN && !(msg.lParam & (1 << 29)));
    if (key && (msg.wParam == VK_RETURN || msg.wParam == VK_ESCAPE) &&
        (msg.hwnd == hwnd_ || IsChild(hwnd_, msg.hwnd))) {
      if (msg.wParam == VK_ESCAPE) {
        on_escape();
        continue;
      }
      if (RoundButton* b = RoundButton::from(msg.hwnd)) {
        b->press();
        continue;
      }
      // Enter in a multi-line EDIT falls through so that the EDIT itself gets it.
      const bool multiline = (GetWindowLongW(msg.hwnd, GWL_STYLE) & ES_MULTILINE) != 0;
      if (!multiline) {
        on_enter();
        continue;
      }
    }
    // IsDialogMessageW moves focus with Tab between WS_TABSTOP children, using each control's
    // WM_GETDLGCODE answer.
    if (IsDialogMessageW(hwnd_, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // The loop ends at WM_QUIT, whose wParam carries the exit code given to PostQuitMessage.
  return static_cast<int>(msg.wParam);
}

LRESULT CALLBACK MainWindow::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  attach<MainWindow>(hwnd, msg, lp);
  MainWindow* w = self<MainWindow>(hwnd);
  if (!w) return DefWindowProcW(hwnd, msg, wp, lp);
  if (!w->hwnd_) w->hwnd_ = hwnd;  // messages of CreateWindowEx come before it returns
  return w->handle(msg, wp, lp);
}

LRESULT MainWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT:
      buffered_paint(hwnd_, [this](HDC dc, const RECT& rc) {
        fill(dc, rc, BG);
        paint_items(dc, items_, fonts());
      });
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_GETMINMAXINFO: {
      // The minimum client size is logical, so it is scaled and grown by the frame before it
      // becomes the minimum outer size.
      RECT rc{0, 0, px(min_w_), px(min_h_)};
      AdjustWindowRectExForDpi(&rc, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_CONTROLPARENT, dpi());
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      info->ptMinTrackSize = {rc.right - rc.left, rc.bottom - rc.top};
      return 0;
    }
    case WM_SIZE:
      on_layout();
      InvalidateRect(hwnd_, nullptr, FALSE);
      return 0;
    case WM_DPICHANGED: {
      // HIWORD of wParam is the new vertical DPI; the fonts are rebuilt from their existing specs
      // at that DPI before the suggested rectangle is applied and the layout is redone.
      set_dpi(HIWORD(wp));
      fonts().make(fonts().specs(), dpi());
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      SetWindowPos(hwnd_, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      on_layout();
      return 0;
    }
    case WM_JOB_DONE:
      on_wake();
      return 0;
    case WM_DEFERRED: {
      // The queue is moved out before it runs, so a callback that calls defer adds to a fresh
      // queue, which runs on the next WM_DEFERRED.
      auto due = std::move(deferred_);
      deferred_.clear();
      for (auto& fn : due) fn();
      return 0;
    }
    case WM_CLOSE:
      // on_close can keep the window open by returning false.
      if (on_close()) DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY: {
      std::lock_guard lock(mailbox_->mutex);
      // The mailbox is cleared here too, so wakers stop posting as soon as the window is
      // destroyed, even while the object still exists.
      mailbox_->hwnd = nullptr;
      PostQuitMessage(0);
      return 0;
    }
    case WM_NCDESTROY: {
      HWND gone = hwnd_;
      // WM_NCDESTROY is the window's last message; clearing hwnd_ tells the destructor and close
      // that the window is gone, and `gone` keeps the handle for the default procedure.
      hwnd_ = nullptr;
      SetWindowLongPtrW(gone, GWLP_USERDATA, 0);
      return DefWindowProcW(gone, msg, wp, lp);
    }
  }
  return DefWindowProcW(hwnd_, msg, wp, lp);
}

}  // namespace quillfeed::win32
