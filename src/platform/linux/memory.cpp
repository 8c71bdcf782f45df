#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace quillfeed::platform {

std::shared_ptr<std::byte> file_buffer(std::size_t size) {
  constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
  void* p = nullptr;
  if (size >= HUGE_PAGE) {
    std::size_t rounded = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
  }
  if (!p) p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return std::shared_ptr<std::byte>(static_cast<std::byte*>(p), [](std::byte* b) { std::free(b); });
}

}  // namespace quillfeed::platform
