// Writes the application icon, drawn by the theme, as a Windows .ico file
// with several sizes. Runs on the build machine: make_ico OUTPUT.ico
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ui/core/theme.h"

namespace {

// Little-endian: 0x1234 becomes the bytes 34 12.
void put16(std::vector<unsigned char>& out, unsigned v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}

void put32(std::vector<unsigned char>& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The | 0x20 lowers a letter, so 'F' and 'f' both give 15.
int hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// One icon image: a 32-bit BMP without file header, rows bottom-up, followed
// by an all-clear AND mask.
std::vector<unsigned char> image(int size) {
  std::vector<unsigned char> out;
  put32(out, 40);
  put32(out, size);
  // The height counts the colour rows plus the AND mask rows, hence twice the size.
  put32(out, size * 2);
  put16(out, 1);
  put16(out, 32);
  for (int i = 0; i < 6; ++i) put32(out, 0);
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) {
      const char* c = quillfeed::theme::icon_pixel(x, y, size).hex();
      // Digits 1 to 6 are read as red, green and blue pairs and written as blue, green, red, then
      // an opaque alpha.
      out.push_back(hex(c[5]) * 16 + hex(c[6]));
      out.push_back(hex(c[3]) * 16 + hex(c[4]));
      out.push_back(hex(c[1]) * 16 + hex(c[2]));
      out.push_back(0xFF);
    }
  }
  // Mask rows are padded to 32 bits: size 24 gives 4 bytes, size 48 gives 8.
  const int mask_row = (size + 31) / 32 * 4;
  out.insert(out.end(), static_cast<std::size_t>(mask_row) * size, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_ico OUTPUT.ico\n");
    return 2;
  }
  const int sizes[] = {16, 24, 32, 48, 64, 128};
  std::vector<std::vector<unsigned char>> images;
  for (int size : sizes) images.push_back(image(size));
  std::vector<unsigned char> out;
  put16(out, 0);
  put16(out, 1);
  put16(out, images.size());
  // Image data starts after the 6-byte header and one 16-byte entry per size: 6 + 16 * 6 = 102.
  std::uint32_t offset = 6 + 16 * images.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    // One byte each for width and height; every size here is under 256.
    out.push_back(sizes[i] & 0xFF);
    out.push_back(sizes[i] & 0xFF);
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, 32);
    put32(out, images[i].size());
    put32(out, offset);
    offset += images[i].size();
  }
  for (const auto& img : images) out.insert(out.end(), img.begin(), img.end());
  std::ofstream file(argv[1], std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return file ? 0 : 1;
}
