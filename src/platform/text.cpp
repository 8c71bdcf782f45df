/*
 * UTF-8 and number text helpers. cut copies at most a given count of characters, checking each
 * sequence with sequence_length and writing REPLACEMENT for each byte that starts no valid
 * sequence. write_double writes a double's shortest round-trip digits, in plain notation for
 * exponents from -4 to 15 and in scientific notation otherwise, and double_text wraps it in a
 * string.
 */
#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quillfeed::text {
namespace {

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 if invalid.
std::size_t sequence_length(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  char32_t cp;
  // Lead bytes C0 and C1 are refused because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // The smallest code point each length may encode: E0 80 80 decodes to 0, below 0x800, and is
  // refused as overlong; surrogates and values above 0x10FFFF are refused too.
  static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < SMALLEST[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string cut(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit * 4));
  // limit counts characters, and each invalid byte counts as one.
  for (std::size_t count = 0; !text.empty() && count < limit; ++count) {
    const std::size_t length = sequence_length(text);
    if (length == 0) {
      out += REPLACEMENT;
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

char* write_double(char* out, double value) {
  const auto copy = [&](std::string_view text) { return std::copy(text.begin(), text.end(), out); };
  if (std::isnan(value)) return copy("nan");
  if (std::isinf(value)) return copy(value < 0 ? "-inf" : "inf");
  // The shortest round-trip digits, as [-]d.ddde±XX.
  char sci[DOUBLE_TEXT];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const std::string_view text(sci, end - sci);
  const auto e = text.find('e');
  int exponent = 0;
  // A '+' after 'e' is skipped because from_chars takes no plus sign, so "1.5e+20" gives 20.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), end, exponent);
  if (exponent < -4 || exponent >= 16) return copy(text);

  // Plain notation: the digits with the point moved, ".0" after whole numbers.
  if (text[0] == '-') *out++ = '-';
  char digits[DOUBLE_TEXT];
  int count = 0;
  for (char c : text.substr(text[0] == '-', e - (text[0] == '-')))
    if (c != '.') digits[count++] = c;
  const int point = exponent + 1;  // digits before the decimal point
  // A negative point pads zeros after "0.": 1.5e-03 gives point -2 and so "0.0015".
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -point, '0');
    return std::copy(digits, digits + count, out);
  }
  // Digits that end before the point are padded with zeros and ".0": -1.25e+02 gives digits 125,
  // point 3, and "-125.0".
  if (point >= count) {
    out = std::copy(digits, digits + count, out);
    out = std::fill_n(out, point - count, '0');
    return copy(".0");
  }
  // Otherwise the point falls among the digits: 1.25e+00 gives point 1 and "1.25".
  out = std::copy(digits, digits + point, out);
  *out++ = '.';
  return std::copy(digits + point, digits + count, out);
}

std::string double_text(double value) {
  char text[DOUBLE_TEXT];
  return std::string(text, write_double(text, value));
}

}  // namespace quillfeed::text
