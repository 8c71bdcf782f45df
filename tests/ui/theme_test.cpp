/*
 * Checks the theme layer on an offscreen QApplication: window setup, the drawn app icon,
 * rounded-rectangle paths, round buttons, the step rail, the log box, the card, and the label and
 * entry helpers. The fixture calls ensure_app before any widget exists, then builds a 400x300 root
 * window; widgets a test makes with new take root as their parent. Button and rail tests inspect
 * the Canvas items a widget draws, comparing an item's fill and font with qcolor and font of the
 * theme's named constants. The icon and card tests read actual pixels instead.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QScreen>
#include <QTest>
#include <cmath>
#include <memory>

#include "ui/qt/theme.h"
#include "ui_support.h"

namespace quillfeed::theme {
namespace {

using Item = Canvas::Item;

class Theme : public ::testing::Test {
 protected:
  // ensure_app has to come first, because Qt allows no widget to be built before a QApplication
  // exists.
  void SetUp() override {
    testing::ensure_app();
    root.reset(window("Theme test", 400, 300));
  }
  // Destroying root at the end of a test also destroys the widgets created as its children.
  std::unique_ptr<QWidget> root;
};

TEST_F(Theme, WindowIsPlacedSizedAndThemed) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  std::unique_ptr<QWidget> big(window("Quillfeed Status", 820, 640));
  EXPECT_EQ(big->windowTitle(), "Quillfeed Status");
  EXPECT_EQ(big->size(), QSize(820, 640));
  EXPECT_EQ(big->minimumSize(), QSize(820, 640));
  // place returns an offset within the screen, so the screen's top-left is added before comparing
  // with the absolute window position.
  const Point at = place(screen.width(), screen.height(), 820, 640);
  EXPECT_EQ(big->pos(), screen.topLeft() + QPoint(at.x, at.y));
  EXPECT_GE(big->pos().y(), 0);
  EXPECT_EQ(big->palette().color(QPalette::Window), qcolor(BG));
  // Building a window also sets the application-wide icon.
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  // window() has picked the scale: DISPLAY is no longer the 10-point placeholder.
  EXPECT_EQ(F()[DISPLAY].points, 22);
  EXPECT_TRUE(F()[DISPLAY].bold);
}

TEST(Icon, PixelsFollowTheDrawing) {
  const QImage icon = app_icon(64);
  ASSERT_EQ(icon.size(), QSize(64, 64));
  // Each case names a pixel and the colour it must have. The d in the comments is the distance
  // from the pixel centre (x + 0.5, y + 0.5) to the icon centre (32, 32), so (32, 0) gives dy =
  // -31.5.
  const struct {
    int x, y;
    Colour colour;
  } cases[] = {
      {0, 0, RAIL},         {63, 63, RAIL}, {63, 0, RAIL}, {32, 0, RAIL},  // d = 31.5 > 31
      {32, 1, ACCENT_DK},                                                  // d = 30.5, the ring
      {32, 4, ACCENT_DK},                                                  // d = 27.5
      {32, 5, ACCENT},       // d = 26.5, inside the disc, above the bar
      {32, 21, ACCENT},      // dy = -10.5: just above the bar
      {32, 22, ACCENT_INK},  // dy = -9.5: the bar's top row (|dy + 6.4| < 3.52)
      {32, 28, ACCENT_INK},  // dy = -3.5: its bottom row
      {32, 29, ACCENT},      // dy = -2.5: below the bar
      {32, 32, ACCENT},      // the centre
      {18, 40, ACCENT_INK},  // left post: dx = -13.5
      {46, 40, ACCENT_INK},  // right post: dx = 14.5
      {14, 40, ACCENT},      // dx = -17.5: left of the post
      {20, 30, ACCENT_INK},  // below the bar the posts go on
      {18, 54, ACCENT_INK},  // and run down to the ring
      {18, 56, ACCENT_DK},   // d = 27.97: the ring
      {18, 59, ACCENT_DK},   // d = 30.6: still the ring
  };
  for (const auto& c : cases) {
    // The coordinates are printed when a pixel differs.
    EXPECT_EQ(QColor(icon.pixel(c.x, c.y)), qcolor(c.colour)) << c.x << "," << c.y;
  }
  // The drawing is symmetric about the vertical centre line and fully opaque.
  for (int y = 0; y < 64; ++y) {
    // Only the left half is walked, and each pixel is checked against its mirror at 63 - x: x = 0
    // pairs with 63, and x = 31 with 32.
    for (int x = 0; x < 32; ++x) {
      ASSERT_EQ(icon.pixel(x, y), icon.pixel(63 - x, y)) << x << "," << y;
      // Even the corners outside the ring are painted, so no pixel is transparent.
      ASSERT_EQ(qAlpha(icon.pixel(x, y)), 255);
    }
  }
}

// A 100x40 rectangle with r = 10 gives corner curves that start 5 from each corner.
TEST(RoundRect, CornersAreQuadraticCurvesThroughTheCornerPoint) {
  const QPainterPath path = round_rect(0, 0, 100, 40, 10);
  // Straight edges stay straight; each corner is cut, starting r/2 from it.
  EXPECT_TRUE(path.contains(QPointF(50, 0.5)));
  EXPECT_TRUE(path.contains(QPointF(0.5, 20)));
  EXPECT_FALSE(path.contains(QPointF(0.5, 0.5)));
  EXPECT_FALSE(path.contains(QPointF(99.5, 39.5)));
  // The straight edges still reach both ends of each side, so the bounds are the whole rectangle.
  EXPECT_EQ(path.boundingRect(), QRectF(0, 0, 100, 40));
  // The curve at a corner passes through the midpoint of its two ends and the
  // corner halfway: (x1 + r/2, y1) .. (x1, y1 + r/2) with control (x1, y1) has
  // its middle at (x1 + r/8, y1 + r/8) = (1.25, 1.25).
  EXPECT_TRUE(path.contains(QPointF(1.4, 1.4)));
  // This point lies nearer the corner than the curve's middle at (1.25, 1.25), so it is cut off,
  // while (1.4, 1.4) is just inside.
  EXPECT_FALSE(path.contains(QPointF(1.1, 1.1)));
}

// Returns the first shape item in the canvas's draw order, or nullptr when there is none; the
// tests read it as a button's background.
const Item* shape_of(const Canvas& canvas) {
  for (const Item& item : canvas.items()) {
    if (item.type == Item::Type::shape) return &item;
  }
  return nullptr;
}

// Does the same search for the first text item, which the tests read as the button's label.
const Item* text_of(const Canvas& canvas) {
  for (const Item& item : canvas.items()) {
    if (item.type == Item::Type::text) return &item;
  }
  return nullptr;
}

// Buttons are at least 96 wide and 38 high, grow to fit long text, and keep an explicit size
// whatever their text.
TEST_F(Theme, ButtonFitsItsTextOrKeepsAFixedWidth) {
  auto* shortest = new RoundButton(root.get(), "OK", {});
  EXPECT_EQ(shortest->width(), 96);
  EXPECT_EQ(shortest->height(), 38);

  const QString long_text = "Replace the existing setup on this computer";
  auto* fitted = new RoundButton(root.get(), "Next", {}, RoundButton::Kind::primary);
  EXPECT_EQ(fitted->width(), 96);
  fitted->set_text(long_text);
  // Rounds the H2 text advance up to a whole pixel and adds 44, so a text of 300.2 px expects a
  // 345 px button.
  const int text_width =
      static_cast<int>(std::ceil(QFontMetricsF(font(H2)).horizontalAdvance(long_text)));
  // If the text fitted in 96, the next check would not exercise the fitting at all.
  ASSERT_GT(text_width + 44, 96);
  EXPECT_EQ(fitted->width(), text_width + 44);
  fitted->set_text("Next");
  // The width is recomputed on every set_text, so it shrinks back to the 96 minimum as well as
  // growing.
  EXPECT_EQ(fitted->width(), 96);

  auto* fixed = new RoundButton(root.get(), "Go", {}, RoundButton::Kind::ghost, 150, 30);
  fixed->set_text(long_text);
  EXPECT_EQ(fixed->width(), 150);
  EXPECT_EQ(fixed->height(), 30);
}

// Each kind sets the fill, text colour, label font and hover fill. Enter must show the hover fill,
// and leave must restore the normal fill.
TEST_F(Theme, ButtonColoursPerKind) {
  const struct {
    RoundButton::Kind kind;
    Colour fill, text, hover;
    FontName font;
  } cases[] = {
      {RoundButton::Kind::primary, ACCENT, ACCENT_INK, Colour{"#4BE7BE"}, H2},
      {RoundButton::Kind::danger, RED, Colour{"#2A0709"}, Colour{"#FF7A82"}, BODY},
      {RoundButton::Kind::ghost, PANEL_HI, INK, LINE, BODY},
  };
  for (const auto& c : cases) {
    auto* button = new RoundButton(root.get(), "Press", {}, c.kind);
    ASSERT_TRUE(shape_of(*button) && text_of(*button));
    EXPECT_EQ(*shape_of(*button)->fill, qcolor(c.fill));
    EXPECT_EQ(*text_of(*button)->fill, qcolor(c.text));
    EXPECT_EQ(text_of(*button)->font, font(c.font));
    EXPECT_EQ(button->hover_colour(), qcolor(c.hover));
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(button, &enter);
    EXPECT_EQ(*shape_of(*button)->fill, qcolor(c.hover));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_EQ(*shape_of(*button)->fill, qcolor(c.fill));
  }
  auto* button = new RoundButton(root.get(), "Press", {});
  // Changing the kind of an existing button restyles it at once, so the fill and label font follow
  // the new kind.
  button->set_kind(RoundButton::Kind::danger);
  EXPECT_EQ(*shape_of(*button)->fill, qcolor(RED));
  EXPECT_EQ(text_of(*button)->font, font(BODY));
}

TEST_F(Theme, DisabledButtonIgnoresPointerAndClicks) {
  int presses = 0;
  auto* button = new RoundButton(
      root.get(), "Sync now", [&] { ++presses; }, RoundButton::Kind::primary);
  root->show();
  EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);  // default until configured
  QTest::mousePress(button, Qt::LeftButton);
  EXPECT_EQ(presses, 1);  // on press, not on release
  QTest::mouseRelease(button, Qt::LeftButton);
  EXPECT_EQ(presses, 1);
  QTest::mouseClick(button, Qt::RightButton);
  EXPECT_EQ(presses, 1);

  // Disabling keeps the arrow cursor and switches to the PANEL fill and FAINT text.
  button->configure_state(false);
  EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
  EXPECT_EQ(*shape_of(*button)->fill, qcolor(PANEL));
  EXPECT_EQ(*text_of(*button)->fill, qcolor(FAINT));
  // Neither this click nor the hover below may run the command or change the fill while the button
  // is disabled.
  QTest::mouseClick(button, Qt::LeftButton);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(button, &enter);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(*shape_of(*button)->fill, qcolor(PANEL));

  // Re-enabled while the pointer is over it: the normal fill, not the hover one.
  button->configure_state(true);
  EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
  // The enter event arrived while the button was disabled, so enabling shows the kind's normal
  // fill.
  EXPECT_EQ(*shape_of(*button)->fill, qcolor(ACCENT));
  EXPECT_EQ(*text_of(*button)->fill, qcolor(ACCENT_INK));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(presses, 2);

  auto* without_command = new RoundButton(root.get(), "Nothing", {});
  QTest::mouseClick(without_command, Qt::LeftButton);  // no command: nothing happens
  testing::screenshot(root.get(), "theme_buttons");
}

// Tallies what a rail drew: check marks, connectors by colour, and the step names drawn in INK.
struct RailCount {
  int checks = 0, dark_connectors = 0, line_connectors = 0;
  std::vector<QString> current_names;
};

RailCount count(const Rail& rail, const std::vector<QString>& steps) {
  RailCount n;
  for (const Item& item : rail.items()) {
    if (item.type == Item::Type::text && item.text == QString(QChar(0x2713))) ++n.checks;
    // Every line item counts as a connector: ACCENT_DK ones as done, any other fill as plain.
    if (item.type == Item::Type::line) {
      (*item.fill == qcolor(ACCENT_DK) ? n.dark_connectors : n.line_connectors)++;
    }
    // The tests expect exactly one step name in INK, the current step's.
    if (item.type == Item::Type::text && item.fill == qcolor(INK) &&
        std::find(steps.begin(), steps.end(), item.text) != steps.end()) {
      n.current_names.push_back(item.text);
    }
  }
  return n;
}

// Six steps give five connectors; draw(i) makes the zero-based step i current.
TEST_F(Theme, RailMarksDoneAndCurrentSteps) {
  const std::vector<QString> steps = {"Sync Key", "Folder",     "Schedule",
                                      "Install",  "First sync", "Done"};
  auto* rail = new Rail(root.get(), steps);
  EXPECT_EQ(rail->size(), QSize(228, 520));
  RailCount first = count(*rail, steps);  // step 0 is drawn on creation
  EXPECT_EQ(first.checks, 0);
  EXPECT_EQ(first.dark_connectors, 0);
  // With step 0 current nothing is done, so all five connectors are plain.
  EXPECT_EQ(first.line_connectors, 5);
  EXPECT_EQ(first.current_names, std::vector<QString>{"Sync Key"});

  // Index 5 is "Done": steps 0 to 4 are done, giving five check marks and five dark connectors.
  rail->draw(5);
  const RailCount last = count(*rail, steps);
  EXPECT_EQ(last.checks, 5);
  EXPECT_EQ(last.dark_connectors, 5);
  EXPECT_EQ(last.line_connectors, 0);
  EXPECT_EQ(last.current_names, std::vector<QString>{"Done"});
  // Step 6 is current: its dot is the accent and it shows its number.
  bool six = false;
  for (const Item& item : rail->items()) {
    if (item.type == Item::Type::text && item.text == "6") {
      six = true;
      // Step numbers sit at x = 40 and 56 px apart from y = 110, so index 5 is at y = 110 + 280 =
      // 390.
      EXPECT_EQ(item.at, QPointF(40, 110 + 56 * 5));
      EXPECT_EQ(*item.fill, qcolor(ACCENT_INK));
    }
  }
  EXPECT_TRUE(six);
  root->show();
  testing::screenshot(rail, "theme_rail_step6");
}

TEST_F(Theme, AppendToAReadOnlyLogBox) {
  QPlainTextEdit* box = logbox(root.get(), 4);
  ASSERT_TRUE(box->isReadOnly());
  append(box, "first line");
  append(box, "second line");
  // Each append ends its line with a newline, even though the box is read-only.
  EXPECT_EQ(box->toPlainText(), "first line\nsecond line\n");
  EXPECT_TRUE(box->isReadOnly());
  EXPECT_EQ(box->font(), font(MONO));
  EXPECT_EQ(box->wordWrapMode(), QTextOption::WordWrap);
}

TEST_F(Theme, CardShowsAThreePixelAccentEdge) {
  auto [outer, inner] = card(root.get(), AMBER);
  outer->setGeometry(0, 0, 200, 60);
  root->show();
  // Lets the layout run so the inner panel has its geometry before it is read.
  QApplication::processEvents();
  // The inner panel starts 3 px in, which leaves 200 - 3 = 197 px of width; the strip to its left
  // is the accent edge.
  EXPECT_EQ(inner->geometry(), QRect(3, 0, 197, 60));
  const QImage image = outer->grab().toImage();
  // x = 1 falls inside the 3 px edge, while x = 10 is inside the panel.
  EXPECT_EQ(QColor(image.pixel(1, 30)), qcolor(AMBER));
  EXPECT_EQ(QColor(image.pixel(10, 30)), qcolor(PANEL));
}

TEST_F(Theme, LabelAndEntryTakeTheirFonts) {
  QLabel* text = label(root.get(), "Hello", SMALL, FAINT);
  EXPECT_EQ(text->font(), font(SMALL));
  EXPECT_EQ(text->palette().color(QPalette::WindowText), qcolor(FAINT));
  EXPECT_TRUE(text->alignment() & Qt::AlignLeft);
  QLineEdit* field = entry(root.get());
  EXPECT_EQ(field->font(), font(MONO));
}

}  // namespace
}  // namespace quillfeed::theme
