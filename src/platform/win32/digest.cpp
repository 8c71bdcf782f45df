// windows.h first: the other system headers build on it.
#include "platform/win32/win32.h"

#include <bcrypt.h>
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace quillfeed::platform {

// SHA-256 either way: by the processor's SHA instructions where it has them,
// else by CNG. Unchanged files are hashed in full on every run, and CNG (Wine's
// above all) hashes at a fraction of the speed the instructions give; both give
// the same digest, so the algorithm's name is the same.
struct Digest::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::array<std::uint32_t, 8> words{};
  unsigned char block[64] = {};
  std::size_t held = 0;  // bytes of `block` in use
  std::uint64_t total = 0;
};

const char* const Digest::ALGORITHM = "sha256";

namespace {

void check(NTSTATUS status, const char* what) {
  if (status < 0) throw OsError(std::string(what) + " failed", static_cast<int>(status));
}

// The provider is opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE sha256() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    check(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0),
          "BCryptOpenAlgorithmProvider");
    return handle;
  }();
  return provider;
}

// SHA (leaf 7, EBX bit 29), and SSSE3 and SSE4.1 (leaf 1, ECX bits 9 and 19)
// for the shuffles around it.
bool has_sha_instructions() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & (1u << 9)) || !(c & (1u << 19))) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 29)) != 0;
  }();
  return has;
}

constexpr std::array<std::uint32_t, 8> INITIAL = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

alignas(16) constexpr std::uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Runs `count` 64-byte blocks through the compression function. The
// instructions work on the state as the lanes ABEF and CDGH.
__attribute__((target("sha,ssse3,sse4.1"))) void compress(std::uint32_t* words,
                                                          const unsigned char* data,
                                                          std::size_t count) {
  const __m128i byte_order = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i schedule[4];
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      __m128i& w = schedule[group % 4];
      if (group < 4) {
        w = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)),
                             byte_order);
      } else {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
        const __m128i last = schedule[(group + 3) % 4];
        const __m128i before_last = schedule[(group + 2) % 4];
        __m128i next = _mm_sha256msg1_epu32(w, schedule[(group + 1) % 4]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(last, before_last, 4));
        w = _mm_sha256msg2_epu32(next, last);
      }
      __m128i message = _mm_add_epi32(
          w, _mm_load_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS + 4 * group)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace

Digest::Digest() : state_(new State) {
  if (has_sha_instructions()) {
    state_->words = INITIAL;
    return;
  }
  NTSTATUS status = 0;
  try {
    status = BCryptCreateHash(sha256(), &state_->hash, nullptr, 0, nullptr, 0, 0);
  } catch (...) {
    delete state_;
    throw;
  }
  if (status < 0) {
    delete state_;
    check(status, "BCryptCreateHash");
  }
}

Digest::~Digest() {
  if (state_->hash) BCryptDestroyHash(state_->hash);
  delete state_;
}

void Digest::update(std::string_view bytes) {
  if (!state_->hash) {
    if (bytes.empty()) return;
    State& s = *state_;
    s.total += bytes.size();
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    if (s.held > 0) {
      const std::size_t take = std::min(size, sizeof s.block - s.held);
      std::memcpy(s.block + s.held, data, take);
      s.held += take;
      data += take;
      size -= take;
      if (s.held < sizeof s.block) return;
      compress(s.words.data(), s.block, 1);
      s.held = 0;
    }
    compress(s.words.data(), data, size / 64);
    s.held = size % 64;
    std::memcpy(s.block, data + size - s.held, s.held);
    return;
  }
  // BCryptHashData takes at most 4 GiB at a time.
  while (!bytes.empty()) {
    const auto piece = std::min<std::size_t>(bytes.size(), 1u << 30);
    check(BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                         static_cast<ULONG>(piece), 0),
          "BCryptHashData");
    bytes.remove_prefix(piece);
  }
}

std::string Digest::hex() {
  unsigned char out[32];
  if (!state_->hash) {
    // The padding: a one bit, zeros up to 8 bytes short of a block's end, and
    // the length in bits, big-endian.
    State& s = *state_;
    const std::uint64_t bits = s.total * 8;
    s.block[s.held++] = 0x80;
    if (s.held > 56) {
      std::memset(s.block + s.held, 0, sizeof s.block - s.held);
      compress(s.words.data(), s.block, 1);
      s.held = 0;
    }
    std::memset(s.block + s.held, 0, 56 - s.held);
    for (int i = 0; i < 8; ++i) s.block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    compress(s.words.data(), s.block, 1);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j)
        out[4 * i + j] = static_cast<unsigned char>(s.words[i] >> (24 - 8 * j));
  } else {
    check(BCryptFinishHash(state_->hash, out, sizeof out, 0), "BCryptFinishHash");
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : out) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 15];
  }
  return text;
}

}  // namespace quillfeed::platform
