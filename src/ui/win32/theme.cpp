/*
 * Converts "#RRGGBB" strings to GDI COLORREF, GDI+ Color and 0xAARRGGBB pixels, throwing
 * std::invalid_argument on any other form, and lists installed font families. Fonts owns its
 * handles: make() releases the old set before building one per spec for a DPI, and custom() caches
 * extra sizes until the next release. The icon is painted pixel by pixel from icon_pixel into a
 * 32-bit DIB. paint_items draws items in vector order, so later items cover earlier ones: fills
 * and frames with GDI, rings and discs anti-aliased with GDI+, text with DrawTextW.
 */
#include "ui/win32/theme.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace quillfeed::win32 {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("not a colour");
}

// Exactly seven characters led by '#', digits in either case; "#1A2B3C" gives {26, 43, 60}.
std::array<BYTE, 3> channels(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') throw std::invalid_argument("not a colour");
  std::array<BYTE, 3> out{};
  for (int i = 0; i < 3; ++i) {
    out[i] = static_cast<BYTE>(hex_digit(hex[1 + 2 * i]) * 16 + hex_digit(hex[2 + 2 * i]));
  }
  return out;
}

std::uint32_t pixel(Colour colour) {
  const auto c = channels(colour.hex());
  // Full alpha plus red, green, blue high to low, matching the masks in app_icon(); "#1A2B3C"
  // gives 0xFF1A2B3C.
  return 0xFF000000u | (std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | c[2];
}

int CALLBACK collect_family(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM into) {
  // The set drops the repeats EnumFontFamiliesExW reports for one family; returning 1 keeps the
  // enumeration going.
  reinterpret_cast<std::set<std::wstring>*>(into)->insert(font->lfFaceName);
  return 1;
}

}  // namespace

COLORREF rgb(Colour colour) {
  const auto c = channels(colour.hex());
  return RGB(c[0], c[1], c[2]);
}

Gdiplus::Color argb(Colour colour, BYTE alpha) {
  const auto c = channels(colour.hex());
  return Gdiplus::Color(alpha, c[0], c[1], c[2]);
}

// ---- Type scale ---------------------------------------------------------------

std::set<std::string> installed_families() {
  std::set<std::wstring> found;
  LOGFONTW query{};
  query.lfCharSet = DEFAULT_CHARSET;
  HDC dc = GetDC(nullptr);
  EnumFontFamiliesExW(dc, &query, collect_family, reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, dc);
  std::set<std::string> out;
  for (const auto& family : found) out.insert(narrow(family));
  return out;
}

namespace {

HFONT make_font(const std::string& family, int points, bool bold, int dpi) {
  LOGFONTW lf{};
  // A negative height asks for the character height: 10 pt at 144 DPI gives MulDiv(10, 144, 72) =
  // 20, so -20.
  lf.lfHeight = -MulDiv(points, dpi, 72);
  lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfQuality = CLEARTYPE_QUALITY;
  // lstrcpynW cuts the face name to fit LF_FACESIZE with its terminating null.
  lstrcpynW(lf.lfFaceName, widen(family).c_str(), LF_FACESIZE);
  return CreateFontIndirectW(&lf);
}

}  // namespace

Fonts::~Fonts() { release(); }

void Fonts::release() {
  for (HFONT& font : handles_) {
    if (font) DeleteObject(font);
    // Nulling the handle lets a later release() from the destructor skip fonts already deleted.
    font = nullptr;
  }
  for (auto& [key, font] : custom_) DeleteObject(font);
  custom_.clear();
}

void Fonts::make(const theme::Fonts& specs, int dpi) {
  release();
  // specs_ and dpi_ are kept for custom(), which makes its fonts in the same family and DPI.
  specs_ = specs;
  dpi_ = dpi;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    handles_[i] = make_font(specs[i].family, specs[i].points, specs[i].bold, dpi);
  }
}

HFONT Fonts::custom(FontName family_of, int points, bool bold) {
  // Family 2 at 14 pt bold gives (200 + 14) * 2 + 1 = 429; keys stay distinct only while points
  // stay below 100.
  const int key = (family_of * 100 + points) * 2 + (bold ? 1 : 0);
  auto it = custom_.find(key);
  if (it == custom_.end()) {
    it = custom_.emplace(key, make_font(specs_[family_of].family, points, bold, dpi_)).first;
  }
  return it->second;
}

// ---- Icon and shapes ----------------------------------------------------------

HICON app_icon(int size) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = size;
  // Top-down rows, so the first row written is y = 0 of icon_pixel.
  header.bV5Height = -size;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint32_t*>(bits);
  for (int y = 0; y < size; ++y) {
    // Each row is written left to right with the packed pixel() layout; the caller owns the
    // returned icon.
    for (int x = 0; x < size; ++x) *out++ = pixel(icon_pixel(x, y, size));
  }
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect makes its own copies of the bitmaps, so these are freed either way.
  DeleteObject(colour);
  DeleteObject(mask);
  return icon;
}

void round_rect(Gdiplus::GraphicsPath& path, float x1, float y1, float x2, float y2, float r) {
  // For each side, the two points r in from its corners, and each corner itself.
  const Gdiplus::PointF p[12] = {{x1 + r, y1}, {x2 - r, y1}, {x2, y1},     {x2, y1 + r},
                                 {x2, y2 - r}, {x2, y2},     {x2 - r, y2}, {x1 + r, y2},
                                 {x1, y2},     {x1, y2 - r}, {x1, y1 + r}, {x1, y1}};
  auto mid = [](Gdiplus::PointF a, Gdiplus::PointF b) {
    return Gdiplus::PointF((a.X + b.X) / 2, (a.Y + b.Y) / 2);
  };
  path.StartFigure();
  for (int i = 0; i < 12; ++i) {
    // Collinear neighbours give straight pieces; at a corner the curve runs from r/2 before it to
    // r/2 after it: with x2 = 100, y1 = 0, r = 8, from (96, 0) through (100, 0) to (100, 4).
    const Gdiplus::PointF before = p[(i + 11) % 12], at = p[i], after = p[(i + 1) % 12];
    const Gdiplus::PointF from = mid(before, at), to = mid(at, after);
    // The quadratic spline (from, at, to) as the cubic GDI+ draws.
    const Gdiplus::PointF c1(from.X + 2.0f / 3 * (at.X - from.X),
                             from.Y + 2.0f / 3 * (at.Y - from.Y));
    const Gdiplus::PointF c2(to.X + 2.0f / 3 * (at.X - to.X), to.Y + 2.0f / 3 * (at.Y - to.Y));
    path.AddBezier(from, c1, c2, to);
  }
  path.CloseFigure();
}

void draw_text(HDC dc, const std::wstring& text, HFONT font, COLORREF colour, RECT box,
               UINT format) {
  HGDIOBJ old = SelectObject(dc, font);
  SetTextColor(dc, colour);
  SetBkMode(dc, TRANSPARENT);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, format);
  SelectObject(dc, old);
}

int text_height(HDC dc, const std::wstring& text, HFONT font, int width) {
  HGDIOBJ old = SelectObject(dc, font);
  // DT_CALCRECT keeps the width and grows the bottom to the wrapped text's height.
  RECT box{0, 0, width, 0};
  // An empty last line still takes its height, as a label shows it.
  std::wstring measured = text.empty() ? L" " : text;
  // "a\n" is measured as "a\n " so it counts two lines.
  if (measured.back() == L'\n') measured += L' ';
  DrawTextW(dc, measured.c_str(), static_cast<int>(measured.size()), &box,
            DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  return box.bottom - box.top;
}

// One line without wrapping, unlike text_height().
int text_width(HDC dc, const std::wstring& text, HFONT font) {
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  return size.cx;
}

// ---- Painted items ------------------------------------------------------------

Item shape(Item::Type type, RECT box, Colour colour, int layer, float width) {
  Item item;
  item.type = type;
  item.box = box;
  // The colour is converted once here; paint_items uses the COLORREF.
  item.colour = rgb(colour);
  item.width = width;
  item.layer = layer;
  return item;
}

GdiplusSession::GdiplusSession() {
  Gdiplus::GdiplusStartupInput input;
  Gdiplus::GdiplusStartup(&token_, &input, nullptr);
}

GdiplusSession::~GdiplusSession() { Gdiplus::GdiplusShutdown(token_); }

void paint_items(HDC dc, const std::vector<Item>& items, const Fonts& fonts) {
  // Each ring or disc gets its own Graphics, a temporary that goes at the end of its draw
  // statement, with half-pixel offset for anti-aliased edges.
  auto graphics = [dc] {
    auto g = std::make_unique<Gdiplus::Graphics>(dc);
    g->SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    g->SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
    return g;
  };
  // Items of every layer are drawn; nothing here filters by layer.
  for (const Item& item : items) {
    const RECT& b = item.box;
    // The COLORREF is rebuilt as an opaque GDI+ colour for the ring and disc.
    const Gdiplus::Color c(255, GetRValue(item.colour), GetGValue(item.colour),
                           GetBValue(item.colour));
    switch (item.type) {
      case Item::Type::fill: {
        HBRUSH brush = CreateSolidBrush(item.colour);
        FillRect(dc, &b, brush);
        DeleteObject(brush);
        break;
      }
      case Item::Type::frame: {
        HBRUSH brush = CreateSolidBrush(item.colour);
        FrameRect(dc, &b, brush);
        DeleteObject(brush);
        break;
      }
      case Item::Type::ring: {
        Gdiplus::Pen pen(c, item.width);
        graphics()->DrawEllipse(&pen,
                                Gdiplus::RectF(b.left, b.top, b.right - b.left, b.bottom - b.top));
        break;
      }
      case Item::Type::disc: {
        Gdiplus::SolidBrush brush(c);
        graphics()->FillEllipse(&brush,
                                Gdiplus::RectF(b.left, b.top, b.right - b.left, b.bottom - b.top));
        break;
      }
      case Item::Type::text:
        draw_text(dc, item.text, fonts[item.font], item.colour, b, item.format);
        break;
    }
  }
}

}  // namespace quillfeed::win32
