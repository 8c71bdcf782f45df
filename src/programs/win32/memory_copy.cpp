// memcpy, memmove and memset for the Windows agent, linked into agent.exe in
// place of the C runtime's. The agent makes millions of copies of a few bytes
// (each value of a row into a batch, each field into the CSV stream); Wine's
// msvcrt finishes every copy with string instructions and so spends about a
// fifth of a whole sync's user time in them. These handle up to 32 bytes with
// a pair of overlapping loads and stores and the rest with the processor's
// string moves, which every x86-64 processor has; no loop here is one that the
// compiler could turn back into a call of these functions.
#include <cstddef>
#include <cstdint>

namespace {

typedef std::uint16_t u16 __attribute__((aligned(1), may_alias));
typedef std::uint32_t u32 __attribute__((aligned(1), may_alias));
typedef std::uint64_t u64 __attribute__((aligned(1), may_alias));
typedef long long v16 __attribute__((vector_size(16), aligned(1), may_alias));

// Up to 32 bytes, every load before any store, so overlapping ranges are right.
inline void copy_small(unsigned char* d, const unsigned char* s, std::size_t n) {
  if (n >= 16) {
    const v16 a = *reinterpret_cast<const v16*>(s), b = *reinterpret_cast<const v16*>(s + n - 16);
    *reinterpret_cast<v16*>(d) = a;
    *reinterpret_cast<v16*>(d + n - 16) = b;
  } else if (n >= 8) {
    const u64 a = *reinterpret_cast<const u64*>(s), b = *reinterpret_cast<const u64*>(s + n - 8);
    *reinterpret_cast<u64*>(d) = a;
    *reinterpret_cast<u64*>(d + n - 8) = b;
  } else if (n >= 4) {
    const u32 a = *reinterpret_cast<const u32*>(s), b = *reinterpret_cast<const u32*>(s + n - 4);
    *reinterpret_cast<u32*>(d) = a;
    *reinterpret_cast<u32*>(d + n - 4) = b;
  } else if (n >= 2) {
    const u16 a = *reinterpret_cast<const u16*>(s), b = *reinterpret_cast<const u16*>(s + n - 2);
    *reinterpret_cast<u16*>(d) = a;
    *reinterpret_cast<u16*>(d + n - 2) = b;
  } else if (n == 1) {
    *d = *s;
  }
}

}  // namespace

extern "C" void* memmove(void* dst, const void* src, std::size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (n <= 32) {
    copy_small(d, s, n);
  } else if (static_cast<std::size_t>(d - s) >= n) {
    // The destination starts before the source or past its end: forwards.
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  } else {
    // The destination overlaps the source's end: backwards, from the last
    // byte. The direction flag must be clear again on return.
    d += n - 1;
    s += n - 1;
    asm volatile("std\n\trep movsb\n\tcld" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
  }
  return dst;
}

extern "C" void* memcpy(void* dst, const void* src, std::size_t n) { return memmove(dst, src, n); }

extern "C" void* memset(void* dst, int c, std::size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const std::uint64_t v = 0x0101010101010101ull * static_cast<unsigned char>(c);
  if (n >= 17) {
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
  } else if (n >= 8) {
    *reinterpret_cast<u64*>(d) = v;
    *reinterpret_cast<u64*>(d + n - 8) = v;
  } else if (n >= 4) {
    *reinterpret_cast<u32*>(d) = static_cast<std::uint32_t>(v);
    *reinterpret_cast<u32*>(d + n - 4) = static_cast<std::uint32_t>(v);
  } else if (n >= 1) {
    d[0] = static_cast<unsigned char>(c);
    d[n - 1] = static_cast<unsigned char>(c);
    if (n == 3) d[1] = static_cast<unsigned char>(c);
  }
  return dst;
}
