// Text as Jet stores it: UTF-8 in; Windows-1252 bytes (Jet 3), UTF-16LE or
// the compressed form (Jet 4) out.
#include <cstdio>
#include <optional>
#include <string>

#include "jetforge/bytes.h"

namespace jetforge::detail {
namespace {

// Windows-1252 0x80..0x9F; 0 where the code page leaves a byte undefined.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::optional<std::uint8_t> cp1252_byte(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<std::uint8_t>(cp);
  for (std::size_t i = 0; i < std::size(CP1252_HIGH); ++i)
    if (CP1252_HIGH[i] != 0 && CP1252_HIGH[i] == cp) return static_cast<std::uint8_t>(0x80 + i);
  return std::nullopt;
}

void append_utf16(Bytes& out, char32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    append16(out, 0xD800 + (cp >> 10));
    append16(out, 0xDC00 + (cp & 0x3FF));
  } else {
    append16(out, cp);
  }
}

bool fits_one_byte(char32_t cp) { return cp >= 0x01 && cp <= 0xFF; }

// How many characters from `at` on take one byte each.
std::size_t one_byte_run(const std::u32string& cps, std::size_t at) {
  std::size_t end = at;
  while (end < cps.size() && fits_one_byte(cps[end])) ++end;
  return end - at;
}

// FF FE, then one byte per character, each 0x00 switching between that and
// UTF-16LE. A run of one-byte characters inside two-byte text switches back
// only when that makes the value shorter: two switches cost two bytes, so a
// run needs three characters (two at the end of the text, where no switch
// back follows). There is no compressed form of text holding U+0000, nor of
// text whose two-byte run would hold a code unit starting with byte 0x00
// (U+0100, U+4E00, ...): that byte would read as a switch.
std::optional<Bytes> compress_unicode(const std::u32string& cps) {
  Bytes out{0xFF, 0xFE};
  bool one_byte = true;
  auto two_bytes = [&](char32_t cp) {
    const std::size_t at = out.size();
    append_utf16(out, cp);
    for (std::size_t k = at; k < out.size(); k += 2)
      if (out[k] == 0x00) return false;
    return true;
  };
  for (std::size_t i = 0; i < cps.size();) {
    if (cps[i] == 0) return std::nullopt;
    if (!fits_one_byte(cps[i])) {
      if (one_byte) out.push_back(0x00);
      one_byte = false;
      if (!two_bytes(cps[i++])) return std::nullopt;
      continue;
    }
    const std::size_t run = one_byte_run(cps, i);
    const bool at_end = i + run == cps.size();
    if (!one_byte && run >= (at_end ? 2u : 3u)) {
      out.push_back(0x00);
      one_byte = true;
    }
    for (std::size_t k = 0; k < run; ++k, ++i) {
      if (one_byte)
        out.push_back(static_cast<std::uint8_t>(cps[i]));
      else
        two_bytes(cps[i]);
    }
  }
  return out;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<std::uint8_t>(text[i]);
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    if (extra < 0) throw Error("text is not valid UTF-8");
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= text.size()) throw Error("text is not valid UTF-8");
      auto d = static_cast<std::uint8_t>(text[i + k]);
      if ((d & 0xC0) != 0x80) throw Error("text is not valid UTF-8");
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw Error("text is not valid UTF-8");
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

Bytes encode_utf16(std::string_view text) {
  Bytes out;
  for (char32_t cp : decode_utf8(text)) append_utf16(out, cp);
  return out;
}

Bytes encode_single_byte(std::string_view text) {
  Bytes out;
  for (char32_t cp : decode_utf8(text)) {
    std::optional<std::uint8_t> b = cp1252_byte(cp);
    if (!b) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
      throw Error("Jet 3 text cannot hold character " + std::string(code) +
                  " of: " + std::string(text));
    }
    out.push_back(*b);
  }
  return out;
}

Bytes encode_jet4_text(std::string_view text, bool compress) {
  Bytes plain = encode_utf16(text);
  if (!compress) return plain;
  std::optional<Bytes> packed = compress_unicode(decode_utf8(text));
  return packed && packed->size() < plain.size() ? std::move(*packed) : plain;
}

}  // namespace jetforge::detail
