// The look both windows share, as plain numbers and names that every face
// draws with: the dark palette, the type scale and its family lists, window
// sizes and placement, the drawn icon, the button kinds and the step rail's
// measures. Nothing here draws.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>

namespace quillfeed::theme {

// ---- Palette ------------------------------------------------------------------

// A colour of the palette, "#RRGGBB". Two colours are the same when their
// texts are, wherever the texts are stored.
class Colour {
 public:
  constexpr explicit Colour(const char* hex) : hex_(hex) {}
  constexpr const char* hex() const { return hex_; }
  constexpr bool operator==(const Colour& other) const {
    return std::string_view(hex_) == std::string_view(other.hex_);
  }

 private:
  const char* hex_;
};

inline constexpr Colour BG{"#0E1420"};
inline constexpr Colour PANEL{"#161E2D"};
inline constexpr Colour PANEL_HI{"#1D2739"};
inline constexpr Colour RAIL{"#0A0F18"};
inline constexpr Colour LINE{"#243044"};
inline constexpr Colour INK{"#EAF0F8"};
inline constexpr Colour DIM{"#93A4BC"};
inline constexpr Colour FAINT{"#5D6E86"};
inline constexpr Colour ACCENT{"#2DD4A7"};
inline constexpr Colour ACCENT_DK{"#17A87F"};
inline constexpr Colour ACCENT_INK{"#04241B"};
inline constexpr Colour BLUE{"#5B8DEF"};
inline constexpr Colour AMBER{"#F5B23A"};
inline constexpr Colour RED{"#F2626B"};
inline constexpr Colour GREEN = ACCENT;
inline constexpr Colour LOG_BG{"#0A0F18"};

// ---- Type scale ---------------------------------------------------------------

enum FontName { DISPLAY, H1, H2, BODY, SMALL, TINY, MONO, STEP };

struct FontSpec {
  std::string family;
  int points = 10;
  bool bold = false;
  bool operator==(const FontSpec&) const = default;
};

using Fonts = std::array<FontSpec, 8>;  // indexed by FontName
using Families = std::array<const char*, 3>;

inline constexpr Families UI_FAMILIES = {"Segoe UI Variable Display", "Segoe UI", "Calibri"};
inline constexpr Families MONO_FAMILIES = {"Cascadia Mono", "Consolas", "Courier New"};
inline constexpr const char* FALLBACK_FAMILY = "Segoe UI";

// Size in points and weight of each name, indexed by FontName.
struct Scale {
  int points;
  bool bold;
  bool mono;
};
inline constexpr std::array<Scale, 8> SCALE = {{{22, true, false},
                                                {16, true, false},
                                                {11, true, false},
                                                {10, false, false},
                                                {9, false, false},
                                                {8, false, false},
                                                {9, false, true},
                                                {10, true, false}}};

// The first of `wanted` that is installed (exact names), else FALLBACK_FAMILY.
std::string pick(const Families& wanted, const std::set<std::string>& installed);
// The eight fonts for the given installed families.
Fonts fonts(const std::set<std::string>& installed);
// The scale before any window has picked its fonts: ("Segoe UI", 10, normal).
Fonts default_fonts();

// ---- Windows --------------------------------------------------------------------

inline constexpr int STATUS_W = 820;
inline constexpr int STATUS_H = 640;
inline constexpr int WIZARD_W = 900;
inline constexpr int WIZARD_H = 620;

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

// Where a w x h window sits on a screen: centred across, a third of the free
// height down, never above the top edge (x may be negative).
Point place(int screen_w, int screen_h, int w, int h);

// The colour of pixel (x, y) of the size x size application icon: an accent
// disc with a darker ring, a dark bar with two posts inside it, and opaque
// RAIL corners.
Colour icon_pixel(int x, int y, int size);

// ---- Drawn buttons --------------------------------------------------------------

enum class ButtonKind { primary, danger, ghost };

struct ButtonLook {
  Colour fill;
  Colour text;
  Colour hover;
  FontName font;
};

ButtonLook button_look(ButtonKind kind);

// A disabled button of any kind.
inline constexpr Colour DISABLED_FILL = PANEL;
inline constexpr Colour DISABLED_TEXT = FAINT;

inline constexpr int BUTTON_HEIGHT = 38;
inline constexpr int BUTTON_RADIUS = 10;
inline constexpr int BUTTON_MIN_WIDTH = 96;
inline constexpr int BUTTON_PADDING = 44;

// The width of a button that fits its text, for the text's width in pixels.
int fitted_width(double text_width);

// ---- Step rail -----------------------------------------------------------------

inline constexpr int RAIL_WIDTH = 228;
inline constexpr int RAIL_FIRST_STEP_Y = 110;
inline constexpr int RAIL_STEP_GAP = 56;

// The centre line of step i on the rail.
constexpr int rail_step_y(int i) { return RAIL_FIRST_STEP_Y + RAIL_STEP_GAP * i; }

}  // namespace quillfeed::theme
