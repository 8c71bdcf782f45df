// Text bytes as the writer stores them, against the bytes Access stored for
// the same values in files of the corpus.
#include <gtest/gtest.h>

#include "jetforge/bytes.h"

namespace jetforge::detail {
namespace {

std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct Stored {
  const char* text;
  bool compress;
  const char* bytes;
};

TEST(Jet4Text, CompressedWheneverShorterWithRunsOfTwoByteCharacters) {
  const Stored cases[] = {
      // As Access stored them (cash-import.mdb, testUnicodeCompV2003.mdb, accessLike.mdb).
      {"07 \u0438\u044e\u043b\u044c 2016", true,
       "ff fe 30 37 20 00 38 04 4e 04 3b 04 4c 04 00 20 32 30 31 36"},
      {"\u00e4\u00e4kk\u00f6si\u00e4", true, "ff fe e4 e4 6b 6b f6 73 69 e4"},
      {"\u041c\u0438\u0440", true, "1c 04 38 04 40 04"},
      {"more", true, "ff fe 6d 6f 72 65"},
      {"v", true, "76 00"},
      // Two characters compress to no fewer bytes.
      {"ok", true, "6f 00 6b 00"},
      // A short run of one-byte characters stays inside the two-byte run;
      // a longer one, or two at the end, switches back.
      {"Order \u5317\u4eac, \u4e2d\u6587 shipped", true,
       "ff fe 4f 72 64 65 72 20 00 17 53 ac 4e 2c 00 20 00 2d 4e 87 65 00 20 73 68 69 70 70 65 64"},
      {"Customer\u2019s order", true,
       "ff fe 43 75 73 74 6f 6d 65 72 00 19 20 00 73 20 6f 72 64 65 72"},
      {"\u20ac5", true, "ac 20 35 00"},
      {"\u201cok\u201d", true, "1c 20 6f 00 6b 00 1d 20"},
      // A two-byte run cannot hold a code unit whose first byte is 0x00.
      {"Order \u4e00 and \u0100 more", true,
       "4f 00 72 00 64 00 65 00 72 00 20 00 00 4e 20 00 61 00 6e 00 64 00 20 00 00 01 20 00 6d 00 "
       "6f 00 72 00 65 00"},
      {"Smile \U0001F600 ok", true,
       "53 00 6d 00 69 00 6c 00 65 00 20 00 3d d8 00 de 20 00 6f 00 6b 00"},
      {"Smile \U0001F609 ok", true, "ff fe 53 6d 69 6c 65 20 00 3d d8 09 de 00 20 6f 6b"},
      // One byte per character, even where those bytes also read as UTF-8.
      {"\u00c2\u00a35 \u00c3\u00a9", true, "ff fe c2 a3 35 20 c3 a9"},
      {"more", false, "6d 00 6f 00 72 00 65 00"},
      {"", true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex(encode_jet4_text(c.text, c.compress)), c.bytes) << c.text;
}

TEST(Jet3Text, WindowsCodePageBytes) {
  EXPECT_EQ(hex(encode_single_byte("Gr\u00f6\u00dfe \u2013 \u201c\u20ac\u201d \u2019s")),
            "47 72 f6 df 65 20 96 20 93 80 94 20 92 73");
  EXPECT_EQ(hex(encode_single_byte("\u00c3\u00a9")), "c3 a9");
  EXPECT_THROW(encode_single_byte("\u4e2d"), Error);
  EXPECT_THROW(encode_single_byte("\u0081"), Error);
}

}  // namespace
}  // namespace jetforge::detail
