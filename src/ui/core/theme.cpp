/*
 * Turns the shared theme's tables into concrete choices: which installed font family each type
 * name uses, where a window is placed on the screen, what colour each pixel of the icon takes, and
 * how each button kind looks and how wide it must be.
 */
#include "ui/core/theme.h"

#include <algorithm>
#include <cmath>

namespace quillfeed::theme {

namespace {

// Division rounding toward negative infinity, unlike C++'s truncation: floor_div(-7, 2) gives q =
// -3, the remainder is nonzero and the signs differ, so it returns -4.
int floor_div(int a, int b) {
  int q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string pick(const Families& wanted, const std::set<std::string>& installed) {
  for (const char* family : wanted) {
    if (installed.count(family)) return family;
  }
  return FALLBACK_FAMILY;
}

Fonts fonts(const std::set<std::string>& installed) {
  const std::string ui = pick(UI_FAMILIES, installed);
  const std::string mono = pick(MONO_FAMILIES, installed);
  Fonts f;
  // Each slot of the scale takes the mono family or the UI family according to its SCALE entry,
  // with that entry's points and weight.
  for (std::size_t i = 0; i < f.size(); ++i)
    f[i] = {SCALE[i].mono ? mono : ui, SCALE[i].points, SCALE[i].bold};
  return f;
}

Fonts default_fonts() {
  Fonts f;
  f.fill(FontSpec{FALLBACK_FAMILY, 10, false});
  return f;
}

Point place(int screen_w, int screen_h, int w, int h) {
  // With a 1000x700 screen and an 820x640 window: x = floor_div(180, 2) = 90 and y = floor_div(60,
  // 3) = 20. A window wider than the screen gets a negative x, while y is clamped at 0.
  return {floor_div(screen_w - w, 2), std::max(0, floor_div(screen_h - h, 3))};
}

Colour icon_pixel(int x, int y, int size) {
  const int r = size / 2;
  const double c = size / 2.0;
  // The +0.5 measures from the pixel's centre rather than its corner, so the disc is symmetric
  // about the icon's middle.
  const double dx = x - c + 0.5, dy = y - c + 0.5;
  const double d = std::sqrt(dx * dx + dy * dy);
  // The tests run outermost first: beyond r-1 is a corner, from r-5 to r-1 is the darker ring, and
  // only pixels inside that ring can be bar or post.
  if (d > r - 1) return RAIL;
  if (d > r - 5) return ACCENT_DK;
  const bool bar = std::abs(dy + 0.1 * size) < 0.055 * size;
  const bool post = std::abs(std::abs(dx) - 0.22 * size) < 0.05 * size && dy > -0.1 * size;
  return bar || post ? ACCENT_INK : ACCENT;
}

ButtonLook button_look(ButtonKind kind) {
  switch (kind) {
    case ButtonKind::primary:
      return {ACCENT, ACCENT_INK, Colour{"#4BE7BE"}, H2};
    case ButtonKind::danger:
      return {RED, Colour{"#2A0709"}, Colour{"#FF7A82"}, BODY};
    case ButtonKind::ghost:
      break;
  }
  return {PANEL_HI, INK, LINE, BODY};
}

int fitted_width(double text_width) {
  return std::max(BUTTON_MIN_WIDTH, static_cast<int>(std::ceil(text_width)) + BUTTON_PADDING);
}

}  // namespace quillfeed::theme
