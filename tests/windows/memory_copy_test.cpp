// The agent's own memcpy, memmove and memset (src/programs/win32/memory_copy.cpp),
// linked into this program as into agent.exe, against byte-by-byte copies: every
// length up to 300 and some long ones, at every alignment of both ends, and
// overlapping ranges in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// Through pointers the compiler cannot see through, so each call reaches the
// linked function and is not expanded in place.
void* (*volatile copy_fn)(void*, const void*, std::size_t) = std::memcpy;
void* (*volatile move_fn)(void*, const void*, std::size_t) = std::memmove;
void* (*volatile set_fn)(void*, int, std::size_t) = std::memset;

// Byte i is the low eight bits of i * 131 + 7, so byte 1 is 138 and byte 2 is 13; since 131 is
// odd, any 256 bytes in a row are all different, and a byte copied from the wrong place shows.
std::vector<unsigned char> pattern(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  return bytes;
}

// Length 0 checks that nothing at all is written; the long lengths end at 65549 (65536 + 13), off
// any power of two.
std::vector<std::size_t> lengths() {
  std::vector<std::size_t> out;
  for (std::size_t n = 0; n <= 300; ++n) out.push_back(n);
  for (std::size_t n : {1023u, 4096u, 65531u, 65536u + 13u}) out.push_back(n);
  return out;
}

// Guard bytes of 0xEE on both sides of the target: with offsets up to 15, a write past either end
// changes a guard byte and fails the comparison.
constexpr std::size_t PAD = 64;

TEST(MemoryCopy, CopiesExactlyTheBytesAtEveryLengthAndAlignment) {
  for (std::size_t n : lengths()) {
    for (std::size_t from : {0u, 1u, 3u, 7u, 8u, 15u}) {
      for (std::size_t to : {0u, 1u, 5u, 8u, 13u}) {
        const auto source = pattern(n + 2 * PAD);
        std::vector<unsigned char> out(n + 2 * PAD, 0xEE), expected = out;
        for (std::size_t i = 0; i < n; ++i) expected[PAD + to + i] = source[from + i];
        void* r = copy_fn(out.data() + PAD + to, source.data() + from, n);
        ASSERT_EQ(r, out.data() + PAD + to);
        ASSERT_EQ(out, expected) << "memcpy of " << n << " bytes from +" << from << " to +" << to;
        std::fill(out.begin(), out.end(), 0xEE);
        // With ranges that do not overlap, memmove must give what memcpy gave; the refill above
        // keeps a memmove that writes nothing from passing on memcpy's bytes.
        move_fn(out.data() + PAD + to, source.data() + from, n);
        ASSERT_EQ(out, expected) << "memmove of " << n << " bytes from +" << from << " to +" << to;
      }
    }
  }
}

TEST(MemoryCopy, MovesOverlappingRangesInBothDirections) {
  for (std::size_t n : lengths()) {
    for (std::ptrdiff_t shift : {-33, -17, -8, -3, -1, 1, 2, 7, 16, 31, 100}) {
      auto bytes = pattern(n + 2 * PAD + 128);
      auto expected = bytes;
      const std::size_t from = PAD + 50;
      // from is 114, so to runs from 81 to 214; the 128 extra bytes keep to + n inside the buffer.
      const std::size_t to = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(from) + shift);
      // The expected result is taken from this copy made before the call, as if the move went
      // through a temporary buffer.
      const std::vector<unsigned char> moved(bytes.begin() + from, bytes.begin() + from + n);
      std::copy(moved.begin(), moved.end(), expected.begin() + to);
      void* r = move_fn(bytes.data() + to, bytes.data() + from, n);
      ASSERT_EQ(r, bytes.data() + to);
      ASSERT_EQ(bytes, expected) << "memmove of " << n << " bytes by " << shift;
    }
  }
}

TEST(MemoryCopy, SetsExactlyTheBytesAtEveryLengthAndAlignment) {
  for (std::size_t n : lengths()) {
    for (std::size_t at : {0u, 1u, 3u, 8u, 13u}) {
      // memset stores its value converted to unsigned char, so 0x1234 must write 0x34 into every
      // byte.
      for (int value : {0, 0x5A, 0xFF, 0x1234}) {
        std::vector<unsigned char> out(n + 2 * PAD, 0xEE), expected = out;
        for (std::size_t i = 0; i < n; ++i)
          expected[PAD + at + i] = static_cast<unsigned char>(value);
        void* r = set_fn(out.data() + PAD + at, value, n);
        ASSERT_EQ(r, out.data() + PAD + at);
        ASSERT_EQ(out, expected) << "memset of " << n << " bytes at +" << at << " to " << value;
      }
    }
  }
}

}  // namespace
