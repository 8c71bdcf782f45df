// The shared look's numbers, with no toolkit: font picking, the type scale,
// window placement and the button widths.
#include <gtest/gtest.h>

#include "ui/core/theme.h"

namespace quillfeed::theme {
namespace {

// The family list's order decides, not the installed order: with both present the list's preferred
// family wins. A lower-case spelling still gives the capitalised fallback name, and when no mono
// family is installed the mono pick falls back to that same UI family.
TEST(Fonts, PickTakesTheFirstInstalledFamilyElseSegoeUi) {
  EXPECT_EQ(pick(UI_FAMILIES, {"Calibri", "Segoe UI"}), "Segoe UI");
  EXPECT_EQ(pick(UI_FAMILIES, {"Calibri"}), "Calibri");
  EXPECT_EQ(pick(UI_FAMILIES, {"segoe ui", "DejaVu Sans"}), "Segoe UI");
  EXPECT_EQ(pick(MONO_FAMILIES, {"Consolas", "Courier New"}), "Consolas");
  EXPECT_EQ(pick(MONO_FAMILIES, {"DejaVu Sans Mono"}), "Segoe UI");
}

TEST(Fonts, ScaleFromInstalledFamilies) {
  const Fonts none = fonts({});
  for (const FontSpec& font : none) EXPECT_EQ(font.family, "Segoe UI");
  // Sizes run 22, 16, 11, 10, 9 and 8 from display down; STEP is bold at body size, and MONO alone
  // takes the mono family, at 9.
  const Fonts f = fonts({"Calibri", "Courier New"});
  EXPECT_EQ(f[DISPLAY], (FontSpec{"Calibri", 22, true}));
  EXPECT_EQ(f[H1], (FontSpec{"Calibri", 16, true}));
  EXPECT_EQ(f[H2], (FontSpec{"Calibri", 11, true}));
  EXPECT_EQ(f[BODY], (FontSpec{"Calibri", 10, false}));
  EXPECT_EQ(f[SMALL], (FontSpec{"Calibri", 9, false}));
  EXPECT_EQ(f[TINY], (FontSpec{"Calibri", 8, false}));
  EXPECT_EQ(f[MONO], (FontSpec{"Courier New", 9, false}));
  EXPECT_EQ(f[STEP], (FontSpec{"Calibri", 10, true}));
}

// x is half the spare width, floored; y is a third of the spare height, clamped at 0. For example,
// 1920x1080 with 820x640 gives (1100/2, 440/3) = (550, 146).
TEST(Place, CentredAcrossAThirdDownNeverAboveTheTop) {
  const struct {
    int sw, sh, w, h, x, y;
  } cases[] = {
      {1920, 1080, 820, 640, 550, 146}, {1366, 768, 900, 620, 233, 49},
      {800, 600, 820, 640, -10, 0},  // smaller screen: x may go negative, y may not
      {801, 600, 820, 640, -10, 0},  // -19 // 2 rounds down
      {1024, 600, 900, 620, 62, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place(c.sw, c.sh, c.w, c.h), (Point{c.x, c.y})) << c.sw << "x" << c.sh;
  }
}

// Padding is 44 and a fractional text width rounds up, so 199.2 gives the same 244 as 200 does.
TEST(Buttons, FittedWidthIsTheTextPlusPaddingAtLeast96) {
  EXPECT_EQ(fitted_width(10), 96);
  EXPECT_EQ(fitted_width(200), 244);
  EXPECT_EQ(fitted_width(199.2), 244);
}

}  // namespace
}  // namespace quillfeed::theme
