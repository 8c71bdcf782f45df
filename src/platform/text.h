// Small text helpers shared across modules. Text is UTF-8; a "character" in a
// length limit is a code point.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillfeed::text {

// What trim() drops by default: the ASCII white space.
inline constexpr std::string_view SPACE = " \t\r\n\f\v";

// The parts with the separator between each two.
inline std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// ASCII letters lower-cased (upper-cased); every other byte kept, whatever
// the locale.
inline std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}
inline std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The text without the bytes of `space` at either end.
inline std::string_view trim(std::string_view text, std::string_view space = SPACE) {
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The text up to its first line break ("\r" or "\n"), or all of it.
inline std::string_view first_line(std::string_view text) {
  return text.substr(0, text.find_first_of("\r\n"));
}

// The first `limit` characters of UTF-8 text. Bytes that are not valid UTF-8
// become U+FFFD, one for each byte, so that the result is always valid text
// (a database and a JSON writer accept it).
std::string cut(std::string_view text, std::size_t limit);

// Room for the longest text write_double writes ("-2.2250738585072014e-308").
inline constexpr std::size_t DOUBLE_TEXT = 32;

// Writes the shortest text that reads back as the same double at `out` and
// returns its end: plain notation, with ".0" on whole numbers, for exponents
// from -4 to 15 ("100.0", "0.0025"), else "d.ddde±XX" ("1e-05", "1.5e+16");
// "nan", "inf" and "-inf" for the values that are no numbers.
char* write_double(char* out, double value);
// The same text as a string.
std::string double_text(double value);

}  // namespace quillfeed::text
