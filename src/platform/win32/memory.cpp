/*
 * Gives out raw heap blocks from malloc, freed with free by the shared pointer's deleter or by
 * GrowingMemory's release.
 */
#include "platform/memory.h"

#include <cstdlib>
#include <new>

namespace quillfeed::platform {

std::shared_ptr<std::byte> file_buffer(std::size_t size) {
  // A zero size asks for one byte, so a failed allocation is the only way to get a null pointer.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return std::shared_ptr<std::byte>(static_cast<std::byte*>(p), [](std::byte* b) { std::free(b); });
}

void GrowingMemory::release() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

void GrowingMemory::grow(std::size_t size) {
  // Only a larger size reaches grow_on_heap; an equal or smaller one leaves the block as it is.
  if (size > size_) grow_on_heap(size);
}

}  // namespace quillfeed::platform
