#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace quillfeed::platform {
namespace {

// Memory asked for in huge pages takes a page fault per 2 MiB on its first
// touch instead of one per 4 KiB.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// More than any snapshot needs; address space alone costs nothing here.
constexpr std::size_t GROWING_RESERVATION = std::size_t{64} << 30;

// `size` bytes of address space on huge-page boundaries, none of it usable
// yet and none of it taken from the system; null when there is none to have.
std::byte* reserve_address_space(std::size_t size) {
  // Mapped without access and without a claim on memory; one huge page more
  // than asked, so that a start on a huge page's boundary lies inside it.
  const std::size_t mapped = size + HUGE_PAGE;
  void* p = mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  auto* start = static_cast<std::byte*>(p);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  const std::size_t head = (HUGE_PAGE - address % HUGE_PAGE) % HUGE_PAGE;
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

std::size_t whole_huge_pages(std::size_t size) {
  return (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
}

}  // namespace

std::shared_ptr<std::byte> file_buffer(std::size_t size) {
  void* p = nullptr;
  if (size >= HUGE_PAGE) {
    const std::size_t rounded = whole_huge_pages(size);
    p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
  }
  if (!p) p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return std::shared_ptr<std::byte>(static_cast<std::byte*>(p), [](std::byte* b) { std::free(b); });
}

void GrowingMemory::release() noexcept {
  if (reserved_)
    munmap(data_, reserved_);
  else
    std::free(data_);
  data_ = nullptr;
  size_ = reserved_ = 0;
}

void GrowingMemory::grow(std::size_t size) {
  if (size <= size_) return;
  if (!data_ && size <= GROWING_RESERVATION) {
    data_ = reserve_address_space(GROWING_RESERVATION);
    if (data_) reserved_ = GROWING_RESERVATION;
  }
  if (reserved_) {
    const std::size_t usable = whole_huge_pages(size);
    if (usable > reserved_ || !commit_memory(data_ + size_, usable - size_)) throw std::bad_alloc();
    size_ = usable;
    return;
  }
  grow_on_heap(size);  // no reservation to be had: an address-space limit, say
}

}  // namespace quillfeed::platform
