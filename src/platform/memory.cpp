/*
 * The parts of GrowingMemory that every platform shares: a move hands over the pointer and both
 * sizes and leaves the source empty, and grow_on_heap enlarges heap memory with realloc.
 */
#include "platform/memory.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

namespace quillfeed::platform {

GrowingMemory::~GrowingMemory() { release(); }

GrowingMemory::GrowingMemory(GrowingMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)) {}

GrowingMemory& GrowingMemory::operator=(GrowingMemory&& other) noexcept {
  if (this != &other) {
    // release frees the old block first, by munmap or free as reserved_ says, so it is not leaked
    // when overwritten.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

void GrowingMemory::grow_on_heap(std::size_t size) {
  // Doubling keeps the copying to once the final size at most.
  const std::size_t grown = std::max(size, size_ * 2);
  void* p = std::realloc(data_, grown);
  if (!p) throw std::bad_alloc();
  data_ = static_cast<std::byte*>(p);
  size_ = grown;
}

}  // namespace quillfeed::platform
