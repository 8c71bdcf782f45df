/*
 * Implements the Qt side of the theme: the font table, the main-window factory, the drawn icon, a
 * rounded-rectangle path, and widgets that paint from a list of items. g_fonts starts from
 * default_fonts() and is replaced by window() with fonts picked from the installed families, so
 * fonts made before the first window() use the defaults. Canvas keeps an ordered item list that
 * every add appends to and paintEvent draws over a filled background; RoundButton and Rail rebuild
 * that list whenever their state changes. The plain helpers create widgets owned by the given
 * parent and style them through palettes or style sheets.
 */
#include "ui/qt/theme.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QTextCursor>
#include <algorithm>
#include <cmath>

namespace quillfeed::theme {

namespace {

// The scale in force; F() and both font() overloads read it, and window() replaces it.
Fonts g_fonts = default_fonts();

// The Window palette colour is painted behind the widget only while autoFillBackground is on.
void set_background(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, colour);
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

// The families QFontDatabase lists on this PC.
std::set<std::string> installed_families() {
  // A set keeps the names sorted and holds each one once.
  std::set<std::string> installed;
  for (const QString& family : QFontDatabase::families()) installed.insert(family.toStdString());
  return installed;
}

}  // namespace

// ---- Type scale ---------------------------------------------------------------

const Fonts& F() { return g_fonts; }

// Only the family comes from the scale entry; the size and weight are the caller's, as in font(H2,
// 10, true) for the rail's logo.
QFont font(FontName family_of, int points, bool bold) {
  QFont f(QString::fromStdString(g_fonts[family_of].family));
  f.setPointSize(points);
  f.setBold(bold);
  return f;
}

// Takes the family, size and weight all from the scale entry for `name`.
QFont font(FontName name) {
  QFont f = font(name, g_fonts[name].points, g_fonts[name].bold);
  // Where the picked family is not installed, the substitute should still be
  // a fixed-pitch one, or the history columns would not line up.
  if (name == MONO) f.setStyleHint(QFont::TypeWriter);
  return f;
}

// ---- Window and icon ----------------------------------------------------------

QWidget* window(const QString& title, int w, int h) {
  auto* root = new QWidget;
  root->setWindowTitle(title);
  set_background(root, qcolor(BG));
  // The icon is drawn again at 64 px each time a window is made.
  const QImage icon = app_icon(64);
  if (!icon.isNull()) {
    // QApplication keeps the icon for every window opened later.
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    root->setWindowIcon(QApplication::windowIcon());
  }
  // Fonts are picked only here, so labels built before the first window() keep the default scale.
  g_fonts = fonts(installed_families());
  root->resize(w, h);
  // The minimum equals the starting size, so the window can grow but never shrink below w x h.
  root->setMinimumSize(w, h);
  // primaryScreen can be null when there is no screen; the window then stays wherever Qt places
  // it.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    const Point at = place(area.width(), area.height(), w, h);
    // place() returns an offset within the screen, which is added to the screen's top-left so it
    // holds on a screen that does not start at the origin.
    root->move(area.topLeft() + QPoint(at.x, at.y));
  }
  return root;
}

QImage app_icon(int size) {
  // Format_RGB32 has no alpha, so every pixel is opaque; each pixel is icon_pixel(x, y, size),
  // which means size squared calls, 4096 at 64.
  QImage image(size, size, QImage::Format_RGB32);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) image.setPixel(x, y, qcolor(icon_pixel(x, y, size)).rgb());
  }
  return image;
}

QPainterPath round_rect(double x1, double y1, double x2, double y2, double r) {
  // Points run clockwise from the top edge, three per corner: the point r before the corner, the
  // corner itself, and the point r after it.
  const std::array<QPointF, 12> p = {{{x1 + r, y1},
                                      {x2 - r, y1},
                                      {x2, y1},
                                      {x2, y1 + r},
                                      {x2, y2 - r},
                                      {x2, y2},
                                      {x2 - r, y2},
                                      {x1 + r, y2},
                                      {x1, y2},
                                      {x1, y2 - r},
                                      {x1, y1 + r},
                                      {x1, y1}}};
  // mid wraps its indices with % 12, so mid(11, 0) lies on the top edge r/2 from the top-left
  // corner, and the last curve, for i = 11, ends back at the start.
  const auto mid = [&](size_t a, size_t b) { return (p[a % 12] + p[b % 12]) / 2.0; };
  QPainterPath path;
  path.moveTo(mid(11, 0));
  // Around each corner the curve runs from r/2 before it to r/2 after it, so with r = 10 the
  // top-right corner at (99, 1) bends from (94, 1) to (99, 6); the curves through non-corner
  // points have collinear controls and come out straight.
  for (size_t i = 0; i < p.size(); ++i) path.quadTo(p[i], mid(i, i + 1));
  path.closeSubpath();
  return path;
}

// ---- Canvas -------------------------------------------------------------------

Canvas::Canvas(QWidget* parent, const QColor& background)
    : QWidget(parent), background_(background) {
  // NoFocus keeps canvases, and the buttons built on them, out of keyboard focus.
  setFocusPolicy(Qt::NoFocus);
}

void Canvas::clear() {
  items_.clear();
  // update() only schedules a repaint, so clearing and re-adding several items within one call
  // ends in a single paint.
  update();
}

void Canvas::add_shape(const QPainterPath& path, std::optional<QColor> fill,
                       std::optional<QColor> outline, double width) {
  Item item;
  item.type = Item::Type::shape;
  item.path = path;
  item.fill = fill;
  item.outline = outline;
  item.width = width;
  add(std::move(item));
}

void Canvas::add_oval(const QRectF& box, std::optional<QColor> fill, std::optional<QColor> outline,
                      double width) {
  QPainterPath path;
  path.addEllipse(box);
  add_shape(path, fill, outline, width);
}

void Canvas::add_line(const QLineF& line, const QColor& colour, double width) {
  Item item;
  item.type = Item::Type::line;
  item.line = line;
  item.fill = colour;
  item.width = width;
  add(std::move(item));
}

void Canvas::add_text(const QPointF& at, const QString& text, const QFont& font,
                      const QColor& colour, Anchor anchor) {
  Item item;
  item.type = Item::Type::text;
  item.at = at;
  item.text = text;
  item.font = font;
  item.fill = colour;
  item.anchor = anchor;
  add(std::move(item));
}

void Canvas::add(Item item) {
  items_.push_back(std::move(item));
  update();
}

// Items paint in insertion order over a full background fill, so later items cover earlier ones.
void Canvas::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillRect(rect(), background_);
  for (const Item& item : items_) {
    switch (item.type) {
      case Item::Type::shape:
        if (item.fill) painter.fillPath(item.path, *item.fill);
        if (item.outline) painter.strokePath(item.path, QPen(*item.outline, item.width));
        break;
      case Item::Type::line:
        // Lines and text take their colour from fill and fall back to black when none was set.
        painter.setPen(QPen(item.fill.value_or(Qt::black), item.width, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(item.line);
        break;
      case Item::Type::text: {
        const QFontMetricsF metrics(item.font);
        // The text goes in a box of its measured size. With Anchor::center the box is centred on
        // `at`; with west its left edge sits at at.x; vertically it is always centred on at.y. For
        // example, 40 px of text 16 px high, centred at (50, 20), fills (30, 12) to (70, 28).
        const double w = metrics.horizontalAdvance(item.text), h = metrics.height();
        const double left = item.anchor == Anchor::center ? item.at.x() - w / 2 : item.at.x();
        painter.setFont(item.font);
        painter.setPen(item.fill.value_or(Qt::black));
        painter.drawText(QRectF(left, item.at.y() - h / 2, w, h), Qt::AlignCenter, item.text);
        break;
      }
    }
  }
}

// ---- Drawn button -------------------------------------------------------------

RoundButton::RoundButton(QWidget* parent, const QString& text, Command command, Kind kind,
                         std::optional<int> width, int height, std::optional<QColor> bg)
    : Canvas(parent, bg.value_or(parent ? parent->palette().color(QPalette::Window) : qcolor(BG))),
      kind_(kind),
      fill_(qcolor(button_look(kind).fill)),
      ink_(qcolor(button_look(kind).text)),
      hover_(qcolor(button_look(kind).hover)),
      text_(text),
      font_(theme::font(button_look(kind).font)),
      command_(std::move(command)),
      fixed_width_(width.has_value()) {
  // With no bg, the background is the parent's Window colour (BG without a parent), so the square
  // corners outside the pill blend in. The colours and the font all come from button_look(kind),
  // and the button paints once here, enabled.
  setFixedHeight(height);
  if (width) setFixedWidth(*width);
  draw(fill_);
}

// A fixed width always wins; otherwise the width is fitted_width of the text's advance, and it is
// set only when it changes.
void RoundButton::fit() {
  if (fixed_width_) return;
  const int needed = fitted_width(QFontMetricsF(font_).horizontalAdvance(text_));
  if (needed != width()) setFixedWidth(needed);
}

// fit runs first so the rounded rectangle and the centred text use the new width; the shape is
// inset 1 px on every side.
void RoundButton::draw(const QColor& fill) {
  fit();
  clear();
  add_shape(round_rect(1, 1, width() - 1, height() - 1, BUTTON_RADIUS), fill);
  add_text(QPointF(width() / 2.0, height() / 2.0), text_, font_,
           enabled_ ? ink_ : qcolor(DISABLED_TEXT));
}

// redraw paints the resting fill, or DISABLED_FILL when disabled, never hover_.
void RoundButton::redraw() { draw(enabled_ ? fill_ : qcolor(DISABLED_FILL)); }

void RoundButton::configure_state(bool enabled) {
  enabled_ = enabled;
  // The cursor follows the state, so a disabled button shows no pointing hand.
  setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
  redraw();
}

void RoundButton::set_text(const QString& text) {
  text_ = text;
  redraw();
}

void RoundButton::set_kind(Kind kind) {
  kind_ = kind;
  const ButtonLook look = button_look(kind);
  fill_ = qcolor(look.fill);
  ink_ = qcolor(look.text);
  hover_ = qcolor(look.hover);
  redraw();
}

// Hover recolours only an enabled button; a disabled one keeps DISABLED_FILL.
void RoundButton::enterEvent(QEnterEvent*) {
  if (enabled_) draw(hover_);
}

void RoundButton::leaveEvent(QEvent*) {
  if (enabled_) draw(fill_);
}

void RoundButton::mousePressEvent(QMouseEvent* event) {
  // The command runs on the press itself, not on release, and only for a left press on an enabled
  // button that has one.
  if (event->button() != Qt::LeftButton || !enabled_ || !command_) return;
  // The command may replace itself or the button's state; run a copy.
  const Command command = command_;
  command();
}

void RoundButton::mouseDoubleClickEvent(QMouseEvent*) {}

// ---- Step rail ----------------------------------------------------------------

Rail::Rail(QWidget* parent, std::vector<QString> steps, int width, int height)
    : Canvas(parent, qcolor(RAIL)), steps_(std::move(steps)) {
  setFixedSize(width, height);
  // The rail has a fixed size and is drawn at once with step 0 as the current step.
  draw(0);
}

// Rebuilds the whole list: the logo disc and texts, then, for each step, a connector to the next
// step, a dot, a number or done glyph, and the step's name.
void Rail::draw(int current) {
  current_ = current;
  clear();
  add_oval(QRectF(QPointF(28, 30), QPointF(52, 54)), qcolor(ACCENT));
  add_text({40, 42}, "QF", theme::font(H2, 10, true), qcolor(ACCENT_INK));
  add_text({64, 36}, "Quillfeed", theme::font(H1, 12, true), qcolor(INK), Anchor::west);
  add_text({64, 52}, "Setup", theme::font(SMALL), qcolor(FAINT), Anchor::west);
  const int count = static_cast<int>(steps_.size());
  for (int i = 0; i < count; ++i) {
    const double y = rail_step_y(i);
    // The last step gets no connector; a connector turns ACCENT_DK once the step above it is done.
    if (i < count - 1) {
      add_line(QLineF(40, y + 14, 40, y + 42), qcolor(i < current ? ACCENT_DK : LINE), 2);
    }
    // With current = 2 of four steps, steps 0 and 1 show the done glyph in ACCENT dots; step 2
    // shows "3" in an ACCENT dot with its name in INK and the STEP font; step 3 shows "4" in FAINT
    // on a RAIL dot with a LINE ring.
    const bool done = i < current, now = i == current;
    const QColor dot = qcolor(done || now ? ACCENT : RAIL);
    add_oval(QRectF(QPointF(30, y - 10), QPointF(50, y + 10)), dot,
             qcolor(done || now ? ACCENT : LINE), 2);
    add_text({40, y}, done ? QString(QChar(0x2713)) : QString::number(i + 1),
             theme::font(STEP, 9, true), qcolor(done || now ? ACCENT_INK : FAINT));
    add_text({64, y}, steps_[i], theme::font(now ? STEP : BODY),
             qcolor(now    ? INK
                    : done ? DIM
                           : FAINT),
             Anchor::west);
  }
}

// ---- Plain widgets ------------------------------------------------------------

void set_colour(QLabel* label, Colour colour) {
  // Only WindowText changes, so any background set on the label stays.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, qcolor(colour));
  label->setPalette(palette);
}

QLabel* label(QWidget* parent, const QString& text, FontName font_name, Colour fg,
              std::optional<QColor> bg) {
  // Without bg the label paints no background of its own, so the parent's shows through.
  auto* widget = new QLabel(text, parent);
  widget->setFont(theme::font(font_name));
  widget->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, qcolor(fg));
  widget->setPalette(palette);
  if (bg) set_background(widget, *bg);
  return widget;
}

// The outer layout's 3 px left margin is the accent edge: the outer frame's accent background
// shows only there, beside the inner PANEL frame that fills the rest.
std::pair<QFrame*, QFrame*> card(QWidget* parent, Colour accent) {
  auto* outer = new QFrame(parent);
  set_background(outer, qcolor(accent));
  auto* layout = new QHBoxLayout(outer);
  layout->setContentsMargins(3, 0, 0, 0);
  layout->setSpacing(0);
  auto* inner = new QFrame(outer);
  set_background(inner, qcolor(PANEL));
  layout->addWidget(inner);
  return {outer, inner};
}

QLineEdit* entry(QWidget* parent) {
  auto* widget = new QLineEdit(parent);
  widget->setFont(theme::font(MONO));
  // LINE (%3) is both the border colour and the selection colour; focus swaps the border to
  // ACCENT.
  widget->setStyleSheet(QString("QLineEdit { background-color: %1; color: %2; border: 1px solid %3;"
                                " padding: 10px; selection-background-color: %3; }"
                                " QLineEdit:focus { border-color: %4; }")
                            .arg(PANEL_HI.hex(), INK.hex(), LINE.hex(), ACCENT.hex()));
  return widget;
}

QPlainTextEdit* logbox(QWidget* parent, int height) {
  auto* box = new QPlainTextEdit(parent);
  box->setReadOnly(true);
  box->setFont(theme::font(MONO));
  box->setFrameShape(QFrame::NoFrame);
  box->setWordWrapMode(QTextOption::WordWrap);
  box->setStyleSheet(QString("QPlainTextEdit { background-color: %1; color: %2; border: none;"
                             " padding: 10px; selection-background-color: %3;"
                             " selection-color: %4; }")
                         .arg(LOG_BG.hex(), DIM.hex(), LINE.hex(), INK.hex()));
  // The minimum height is `height` lines of the MONO font's line spacing plus 20 px for the 10 px
  // padding at top and bottom; at 16 px spacing, 15 lines give 260 px.
  box->setMinimumHeight(static_cast<int>(QFontMetricsF(box->font()).lineSpacing() * height) + 20);
  return box;
}

// A QTextCursor on the document inserts at the end whatever the user's cursor or selection;
// read-only is lifted only around the insert. The view cursor and scroll bar then move to the end
// so the newest line is visible.
void append(QPlainTextEdit* box, const QString& text) {
  box->setReadOnly(false);
  QTextCursor cursor(box->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(text + "\n");
  box->setReadOnly(true);
  box->moveCursor(QTextCursor::End);
  box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}

}  // namespace quillfeed::theme
