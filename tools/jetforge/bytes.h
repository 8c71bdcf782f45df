// Little-endian stores and text encodings shared by the writer's units.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Writes a whole file image; throws std::runtime_error when it cannot.
void write_image(const std::filesystem::path& path, const std::vector<std::uint8_t>& image);

// Code points of UTF-8 text; throws Error on malformed input.
std::u32string decode_utf8(std::string_view text);

// UTF-16 little-endian (surrogate pairs for characters beyond the BMP).
Bytes encode_utf16(std::string_view text);

// Single-byte text as Jet 3 stores it: Windows-1252. Throws Error for a
// character the code page does not hold.
Bytes encode_single_byte(std::string_view text);

// Jet 4 text bytes as Access stores them: with compression allowed, the
// compressed form (FF FE, one byte per character, 0x00 switching to and from
// runs of UTF-16LE) whenever it is shorter than UTF-16LE; UTF-16LE otherwise.
Bytes encode_jet4_text(std::string_view text, bool compress);

}  // namespace jetforge::detail
