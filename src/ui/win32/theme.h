// The shared look drawn with GDI and GDI+: colours of the palette as Windows
// colours, the type scale as fonts of this PC at the window's DPI, the drawn
// icon, rounded rectangles and the painted items a window shows (fills, cards,
// rings, discs and texts). UI thread only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// GDI+ needs the COM declarations and min/max it does not get from NOMINMAX.
#include <objidl.h>

#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/win32.h"
#include "ui/core/theme.h"

namespace quillfeed::win32 {

// The core's names of colours and fonts, used unqualified by the face.
using namespace quillfeed::theme;

// ---- Palette ------------------------------------------------------------------

// A palette colour as a GDI colour and as a GDI+ colour (opaque unless told).
COLORREF rgb(Colour colour);
Gdiplus::Color argb(Colour colour, BYTE alpha = 255);

// UTF-8 <-> UTF-16 at the edge of the Windows API.
using platform::win32::narrow;
using platform::win32::widen;

// ---- Type scale ---------------------------------------------------------------

// The families installed on this PC, as GDI lists them (UTF-8).
std::set<std::string> installed_families();

// The scale's fonts made at one DPI; remade when the window moves to a screen
// of another DPI.
class Fonts {
 public:
  Fonts() = default;
  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  void make(const theme::Fonts& specs, int dpi);
  HFONT operator[](FontName name) const { return handles_[name]; }
  // A font of the scale's family at another size and weight (the rail's logo).
  HFONT custom(FontName family_of, int points, bool bold);
  const theme::Fonts& specs() const { return specs_; }

 private:
  void release();
  theme::Fonts specs_ = theme::default_fonts();
  std::array<HFONT, 8> handles_{};
  std::map<int, HFONT> custom_;
  int dpi_ = 96;
};

// ---- Icon and shapes ----------------------------------------------------------

// The application icon as a Windows icon (the caller destroys it).
HICON app_icon(int size = 64);

// A rectangle with rounded corners: the smoothed polygon through twelve
// control points, each corner a quadratic curve whose ends lie r/2 from it.
void round_rect(Gdiplus::GraphicsPath& path, float x1, float y1, float x2, float y2, float r);

// Draws text with GDI (ClearType on the opaque fill behind it).
void draw_text(HDC dc, const std::wstring& text, HFONT font, COLORREF colour, RECT box,
               UINT format);
// The height of text wrapped to `width` pixels.
int text_height(HDC dc, const std::wstring& text, HFONT font, int width);
int text_width(HDC dc, const std::wstring& text, HFONT font);

// ---- Painted items ------------------------------------------------------------

// What a window paints below its child controls. `layer` groups the items of
// one step so that they can be dropped together.
struct Item {
  enum class Type { fill, frame, ring, disc, text } type = Type::fill;
  RECT box{};
  COLORREF colour = 0;
  float width = 1;  // ring outline
  std::wstring text;
  FontName font = BODY;
  UINT format = DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX;
  int layer = 0;
};

// A fill, frame, ring or disc in a palette colour.
Item shape(Item::Type type, RECT box, Colour colour, int layer, float width = 1);

// Keeps GDI+ started for the life of the program.
class GdiplusSession {
 public:
  GdiplusSession();
  ~GdiplusSession();
  GdiplusSession(const GdiplusSession&) = delete;
  GdiplusSession& operator=(const GdiplusSession&) = delete;

 private:
  ULONG_PTR token_ = 0;
};

void paint_items(HDC dc, const std::vector<Item>& items, const Fonts& fonts);

}  // namespace quillfeed::win32
