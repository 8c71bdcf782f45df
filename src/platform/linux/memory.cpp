#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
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

std::byte* reserve_address_space(std::size_t size) {
  // Mapped without access and without a claim on memory; one step more than
  // asked, so that a start on a step's boundary lies inside it.
  const std::size_t mapped = size + MEMORY_STEP;
  void* p = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* start = static_cast<std::byte*>(p);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  const std::size_t head = (MEMORY_STEP - address % MEMORY_STEP) % MEMORY_STEP;
  if (head) munmap(start, head);
  munmap(start + head + size, mapped - head - size);
  return start + head;
}

bool commit_memory(std::byte* at, std::size_t size) {
  if (mprotect(at, size, PROT_READ | PROT_WRITE) != 0) return false;
  // Only advice: without huge pages the memory is usable all the same.
  madvise(at, size, MADV_HUGEPAGE);
  return true;
}

void decommit_memory(std::byte* at, std::size_t size) {
  // A fresh inaccessible mapping in its place drops the pages at once.
  mmap(at, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

}  // namespace quillfeed::platform
