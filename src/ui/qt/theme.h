// The shared look drawn with Qt: the type scale picked from the installed
// fonts, the drawn window icon, the main window, and the few widget primitives
// (drawn buttons, the step rail, labels, cards, entries, log boxes). The
// numbers come from the core's theme. Everything here runs on the UI thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ui/core/theme.h"

namespace quillfeed::theme {

// The type scale now in force: ("Segoe UI", 10, normal) for every name until
// window() has picked the fonts.
const Fonts& F();
QFont font(FontName name);
// A font of the scale's family at another size and weight (the rail's logo texts).
QFont font(FontName family_of, int points, bool bold);

// ---- Window and icon ----------------------------------------------------------

// The program's main window: title, background, icon (for it and every later
// window), fonts picked, size w x h (also the minimum), placed by place() on the
// primary screen. The caller owns the widget.
QWidget* window(const QString& title, int w, int h);

// The application icon, drawn pixel by pixel: an accent disc with a darker
// ring, a dark bar with two posts inside it, and opaque RAIL corners.
QImage app_icon(int size = 64);

// A rectangle with rounded corners as the smoothed polygon through twelve
// control points: one quadratic curve per point, from the midpoint of the
// segment before it to the midpoint of the segment after it.
QPainterPath round_rect(double x1, double y1, double x2, double y2, double r);

// ---- Canvas -------------------------------------------------------------------

// A widget that paints a list of drawn items, in order. The drawn widgets
// rebuild the list and the list is what they show, so it can be inspected.
class Canvas : public QWidget {
 public:
  enum class Anchor { center, west };
  struct Item {
    enum class Type { shape, line, text } type = Type::shape;
    QPainterPath path;               // shape
    QLineF line;                     // line
    QPointF at;                      // text
    QString text;                    // text
    QFont font;                      // text
    Anchor anchor = Anchor::center;  // text
    std::optional<QColor> fill;      // shape fill, line and text colour
    std::optional<QColor> outline;   // shape outline
    double width = 1;                // outline or line width
  };

  explicit Canvas(QWidget* parent, const QColor& background);

  void clear();
  void add_shape(const QPainterPath& path, std::optional<QColor> fill,
                 std::optional<QColor> outline = std::nullopt, double width = 1);
  void add_oval(const QRectF& box, std::optional<QColor> fill,
                std::optional<QColor> outline = std::nullopt, double width = 1);
  void add_line(const QLineF& line, const QColor& colour, double width);
  void add_text(const QPointF& at, const QString& text, const QFont& font, const QColor& colour,
                Anchor anchor = Anchor::center);
  const std::vector<Item>& items() const { return items_; }
  const QColor& background() const { return background_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void add(Item item);

  QColor background_;
  std::vector<Item> items_;
};

// ---- Drawn button -------------------------------------------------------------

// A rounded pill with centred text that runs its command on a left press.
// Without a width it fits its text (at least 96 px, text + 44 px).
class RoundButton : public Canvas {
 public:
  using Kind = ButtonKind;
  using Command = std::function<void()>;

  RoundButton(QWidget* parent, const QString& text, Command command, Kind kind = Kind::ghost,
              std::optional<int> width = std::nullopt, int height = 38,
              std::optional<QColor> bg = std::nullopt);

  void configure_state(bool enabled);
  void set_text(const QString& text);
  void set_kind(Kind kind);

  bool enabled() const { return enabled_; }
  const QString& text() const { return text_; }
  Kind kind() const { return kind_; }
  QColor hover_colour() const { return hover_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  // The second press of a double click is no press of its own.
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void fit();
  void draw(const QColor& fill);
  void redraw();

  Kind kind_;
  QColor fill_, ink_, hover_;
  QString text_;
  QFont font_;
  Command command_;
  bool fixed_width_;
  bool enabled_ = true;
};

// ---- Step rail ----------------------------------------------------------------

// The wizard's list of steps with the logo above it; steps before the current
// one are done.
class Rail : public Canvas {
 public:
  Rail(QWidget* parent, std::vector<QString> steps, int width = 228, int height = 520);
  void draw(int current);
  int current() const { return current_; }

 private:
  std::vector<QString> steps_;
  int current_ = 0;
};

// ---- Plain widgets ------------------------------------------------------------

// A palette colour as Qt draws it.
inline QColor qcolor(Colour colour) { return QColor(colour.hex()); }

// Shows the label's text in the colour.
void set_colour(QLabel* label, Colour colour);

// A left-justified text label on the parent's background unless bg is given.
QLabel* label(QWidget* parent, const QString& text, FontName font = BODY, Colour fg = INK,
              std::optional<QColor> bg = std::nullopt);

// (outer, inner): the outer frame shows the accent as a 3 px edge on the left;
// content goes into the PANEL inner frame, the caller places the outer one.
std::pair<QFrame*, QFrame*> card(QWidget* parent, Colour accent = LINE);

// A single-line entry in MONO on PANEL_HI with a 1 px ring, ACCENT when focused.
QLineEdit* entry(QWidget* parent);

// A read-only, word-wrapping MONO text area at least `height` lines high.
QPlainTextEdit* logbox(QWidget* parent, int height = 10);

// Adds text and a line break at the end of a log box and scrolls to it; the
// box stays read-only.
void append(QPlainTextEdit* box, const QString& text);

}  // namespace quillfeed::theme
