// windows.h first: the other system headers build on it.
#include "platform/win32/win32.h"

#include "platform/memory.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace quillfeed::platform {

std::shared_ptr<std::byte> file_buffer(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  return std::shared_ptr<std::byte>(static_cast<std::byte*>(p), [](std::byte* b) { std::free(b); });
}

std::byte* reserve_address_space(std::size_t size) {
  // Reservations start on 64 KiB boundaries: one step more than asked leaves
  // room for a start on a step's boundary, which is then reserved alone.
  const std::size_t mapped = size + MEMORY_STEP;
  void* p = VirtualAlloc(nullptr, mapped, MEM_RESERVE, PAGE_NOACCESS);
  if (!p) return nullptr;
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  VirtualFree(p, 0, MEM_RELEASE);
  void* aligned = reinterpret_cast<void*>((address + MEMORY_STEP - 1) / MEMORY_STEP * MEMORY_STEP);
  return static_cast<std::byte*>(VirtualAlloc(aligned, size, MEM_RESERVE, PAGE_NOACCESS));
}

bool commit_memory(std::byte* at, std::size_t size) {
  return VirtualAlloc(at, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void decommit_memory(std::byte* at, std::size_t size) { VirtualFree(at, size, MEM_DECOMMIT); }

}  // namespace quillfeed::platform
