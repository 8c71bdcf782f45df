// Little-endian stores and text encodings shared by the writer's units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jetforge/jetforge.h"

namespace jetforge::detail {

inline void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v));
  put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void append16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void append32(Bytes& out, std::uint32_t v) {
  append16(out, v);
  append16(out, v >> 16);
}

// Code points of UTF-8 text; throws Error on malformed input.
std::u32string decode_utf8(std::string_view text);

bool is_valid_utf8(const Bytes& bytes);

// UCS-2 little-endian (surrogate pairs for characters beyond the BMP).
Bytes encode_utf16(std::string_view text);

// Single-byte text as Jet 3 stores it. Only ASCII and U+00A0..U+00FF are
// taken (Latin-1 and Windows-1252 agree there), and only when the bytes
// cannot be mistaken for UTF-8; anything else throws Error.
Bytes encode_single_byte(std::string_view text);

// Jet 4 text bytes: FF FE and one byte per character when the text allows
// it and compression is on, UCS-2 otherwise.
Bytes encode_jet4_text(std::string_view text, bool compress);

}  // namespace jetforge::detail
