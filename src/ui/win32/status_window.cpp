/*
 * Builds the status window from StatusModel: three buttons and a history box. The constructor
 * wires the model so that any change calls render(), a finished job calls the window's waker,
 * which brings on_wake() and model_.pump() onto the UI thread, and clipboard requests go to
 * set_clipboard(). render() pushes the view into the buttons and history, then on_layout()
 * rebuilds every painted item of layer 1 and places the controls below the header band. The
 * destructor hands the model an empty job callback before the members go.
 */
#include "ui/win32/status_window.h"

#include <numeric>

namespace quillfeed::win32 {

namespace {

constexpr int HEADER_H = 132;
constexpr int LIGHT = 54;

// Every line gets a trailing "\n", so {"a", "b"} gives "a\nb\n" and an empty history gives "".
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace

bool set_clipboard(HWND owner, const std::string& utf8) {
  const std::wstring text = widen(utf8);
  // EmptyClipboard after a successful open makes this window the clipboard's owner, which
  // SetClipboardData needs.
  if (!OpenClipboard(owner)) return false;
  EmptyClipboard();
  // One extra wchar_t so the copy below carries the terminating null.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  bool ok = false;
  if (memory) {
    auto* out = static_cast<wchar_t*>(GlobalLock(memory));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
    GlobalUnlock(memory);
    // On success the clipboard owns the memory; only a refused handle is freed here.
    ok = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    if (!ok) GlobalFree(memory);
  }
  CloseClipboard();
  return ok;
}

StatusWindow::StatusWindow(status::StatusSources sources)
    : MainWindow(L"Quillfeed Status", STATUS_W, STATUS_H), model_(std::move(sources)) {
  // The buttons and box must exist before render(), which uses them all.
  sync_ = std::make_unique<RoundButton>(
      hwnd(), L"Sync now", [this] { model_.sync_now(); }, ButtonKind::primary);
  logs_ = std::make_unique<RoundButton>(hwnd(), L"Open log folder", [this] { model_.open_logs(); });
  diag_ = std::make_unique<RoundButton>(hwnd(), L"Copy diagnostics",
                                        [this] { model_.copy_diagnostics(); });
  history_ = std::make_unique<LogBox>(hwnd());
  model_.on_changed([this] { render(); });
  model_.on_job_finished(waker());
  model_.on_clipboard([this](const std::string& text) { set_clipboard(hwnd(), text); });
  render();
  model_.start();
  SetFocus(model_.view().sync_enabled ? sync_->hwnd() : logs_->hwnd());
}

StatusWindow::~StatusWindow() { model_.on_job_finished({}); }

void StatusWindow::on_wake() { model_.pump(); }

void StatusWindow::on_enter() {
  if (model_.view().sync_enabled) model_.sync_now();
}

void StatusWindow::render() {
  const status::StatusView& v = model_.view();
  sync_->set_text(widen(v.sync_text));
  sync_->configure_state(v.sync_enabled);
  logs_->configure_state(v.logs_enabled);
  diag_->configure_state(v.diag_enabled);
  const HWND focus = GetFocus();
  // Focus moves to Sync only when nothing or the bare main window holds it, so a user's focus on
  // another button is kept.
  if (v.sync_enabled && (!focus || focus == hwnd())) SetFocus(sync_->hwnd());
  const std::string history = joined(v.history);
  // An unchanged history is not written into the box again on every model change.
  if (history != shown_history_) {
    history_->set_text(history);
    shown_history_ = history;
  }
  on_layout();
}

void StatusWindow::on_layout() {
  // Nothing can be placed before the constructor has made the buttons.
  if (!sync_) return;
  const status::StatusView& v = model_.view();
  const SIZE size = client();
  // Every item below is added on layer 1, so the previous layout's items are dropped first.
  drop_layer(1);

  // Header: the light and three lines of text, centred in the band.
  add(shape(Item::Type::fill, RECT{0, 0, size.cx, px(HEADER_H)}, PANEL, 1));
  // Text starts after the 22 px margin, the 54 px light and an 18 px gap: px(94) at 96 DPI.
  const int text_x = px(22 + LIGHT + 18), text_w = size.cx - text_x - px(22);
  HDC dc = GetDC(hwnd());
  const int h1 = text_height(dc, widen(v.headline), fonts()[DISPLAY], text_w);
  // An empty detail or client line is measured as one space, so its line keeps its height in the
  // block even though it is not drawn.
  const int h2 = text_height(dc, widen(v.detail.empty() ? " " : v.detail), fonts()[BODY], text_w);
  const int h3 =
      text_height(dc, widen(v.client_line.empty() ? " " : v.client_line), fonts()[SMALL], text_w);
  ReleaseDC(hwnd(), dc);
  // The band height less 16 px above and 16 px below: px(100) at 96 DPI.
  const int inner = px(HEADER_H - 32);
  // Centres the three lines and their two 4 px gaps; with heights 40, 20 and 17 at 96 DPI, (100 -
  // 85) / 2 = 7 and y = 23. The max keeps tall text from starting above the 16 px top.
  int y = px(16) + std::max(0, (inner - (h1 + h2 + h3 + px(8))) / 2);
  y += add_text(text_x, y, text_w, v.headline, DISPLAY, INK, 1) + px(4);
  if (!v.detail.empty()) add_text(text_x, y, text_w, v.detail, BODY, DIM, 1);
  y += h2 + px(4);
  if (!v.client_line.empty()) add_text(text_x, y, text_w, v.client_line, SMALL, FAINT, 1);

  // The 54 px light is centred in the same inner band: (100 - 54) / 2 = 23, so ly = 39 at 96 DPI.
  const int ly = px(16) + (inner - px(LIGHT)) / 2, lx = px(22);
  add(shape(Item::Type::ring, RECT{lx + px(4), ly + px(4), lx + px(50), ly + px(50)}, v.light, 1,
            static_cast<float>(px(3))));
  add(shape(Item::Type::disc, RECT{lx + px(15), ly + px(15), lx + px(39), ly + px(39)}, v.light,
            1));

  // Buttons, and the busy text (or the last error) at the right end.
  const int bar_y = px(HEADER_H + 14);
  int x = px(22);
  sync_->move(x, bar_y);
  x += sync_->width() + px(10);
  logs_->move(x, bar_y);
  x += logs_->width() + px(10);
  diag_->move(x, bar_y);
  // A non-empty error takes the busy text's place and is drawn in red.
  const bool error = !v.error.empty();
  const std::string& busy = error ? v.error : v.busy;
  if (!busy.empty()) {
    const int left = x + diag_->width() + px(14);
    add_text(left, bar_y, size.cx - px(22) - left, busy, SMALL, error ? RED : FAINT, 1,
             DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    // Stretches the box to the buttons' height so DT_VCENTER centres the single line on them.
    items().back().box.bottom = bar_y + sync_->height();
  }

  // "RECENT SYNCS" and the history box down to 18 px above the bottom edge.
  const int title_y = bar_y + sync_->height() + px(14 + 4);
  const int title_h = add_text(px(24), title_y, size.cx - px(48), "RECENT SYNCS", H2, FAINT, 1);
  const int box_y = title_y + title_h + px(6);
  // The box is never shorter than px(40), even when the window is too short to fit it.
  history_->place(px(22), box_y, size.cx - px(44), std::max<int>(px(40), size.cy - px(18) - box_y));
  repaint();
}

}  // namespace quillfeed::win32
