// Memory the size of a whole file, for reading the file into; and memory
// for a buffer that grows.
#pragma once

#include <cstddef>
#include <memory>

namespace quillfeed::platform {

// `size` bytes, left unfilled, that free themselves. On Linux a large
// buffer lies on 2 MiB boundaries and asks for huge pages, so that filling
// it takes a page fault per 2 MiB instead of per 4 KiB.
std::shared_ptr<std::byte> file_buffer(std::size_t size);

// Memory for a buffer that only ever grows at its end. On Linux it grows in
// place, in huge pages, within a reservation of address space that it gives
// back when it goes; elsewhere it grows as realloc does.
class GrowingMemory {
 public:
  GrowingMemory() = default;
  ~GrowingMemory();
  GrowingMemory(GrowingMemory&& other) noexcept;
  GrowingMemory& operator=(GrowingMemory&& other) noexcept;
  GrowingMemory(const GrowingMemory&) = delete;
  GrowingMemory& operator=(const GrowingMemory&) = delete;

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }  // usable bytes
  // Makes at least `size` bytes usable, keeping what the first size() hold;
  // the data may move. std::bad_alloc when there is no memory for it.
  void grow(std::size_t size);

 private:
  void release() noexcept;
  void grow_on_heap(std::size_t size);

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t reserved_ = 0;  // the reservation data_ starts, or 0 for heap memory
};

}  // namespace quillfeed::platform
