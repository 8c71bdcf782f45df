#include <cstdio>
#include <string>

#include "jetforge/bytes.h"

namespace jetforge::detail {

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

bool is_valid_utf8(const Bytes& bytes) {
  try {
    decode_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
  } catch (const Error&) {
    return false;
  }
}

Bytes encode_utf16(std::string_view text) {
  Bytes out;
  for (char32_t cp : decode_utf8(text)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append16(out, 0xD800 + (cp >> 10));
      append16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append16(out, cp);
    }
  }
  return out;
}

Bytes encode_single_byte(std::string_view text) {
  Bytes out;
  bool ascii = true;
  for (char32_t cp : decode_utf8(text)) {
    if (cp >= 0x80 && (cp < 0xA0 || cp > 0xFF))
      throw Error("Jet 3 text cannot hold character U+" + std::to_string(cp) +
                  " of: " + std::string(text));
    ascii = ascii && cp < 0x80;
    out.push_back(static_cast<std::uint8_t>(cp));
  }
  if (!ascii && is_valid_utf8(out))
    throw Error("Jet 3 text would read back as UTF-8: " + std::string(text));
  return out;
}

Bytes encode_jet4_text(std::string_view text, bool compress) {
  std::u32string cps = decode_utf8(text);
  bool fits = compress && !cps.empty();
  bool ascii = true;
  Bytes narrow;
  for (char32_t cp : cps) {
    if (cp == 0 || cp > 0xFF) {
      fits = false;
      break;
    }
    ascii = ascii && cp < 0x80;
    narrow.push_back(static_cast<std::uint8_t>(cp));
  }
  // Readers take compressed bytes as UTF-8 first, so Latin-1 bytes that also
  // form valid UTF-8 stay uncompressed.
  if (fits && (ascii || !is_valid_utf8(narrow))) {
    Bytes out{0xFF, 0xFE};
    out.insert(out.end(), narrow.begin(), narrow.end());
    return out;
  }
  return encode_utf16(text);
}

}  // namespace jetforge::detail
