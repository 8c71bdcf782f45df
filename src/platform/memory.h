// Memory the size of a whole file, for reading the file into; and address
// space for an allocator that grows in large steps.
#pragma once

#include <cstddef>
#include <memory>

namespace quillfeed::platform {

// `size` bytes, left unfilled, that free themselves. On Linux a large
// buffer lies on 2 MiB boundaries and asks for huge pages, so that filling
// it takes a page fault per 2 MiB instead of per 4 KiB.
std::shared_ptr<std::byte> file_buffer(std::size_t size);

// The step in which reserved address space is made usable: a huge page on
// Linux, so that the first touch of fresh memory faults once per step.
inline constexpr std::size_t MEMORY_STEP = std::size_t{2} << 20;

// `size` bytes of address space (a multiple of MEMORY_STEP) on MEMORY_STEP
// boundaries, none of it usable yet and none of it taken from the system;
// null when there is none to have. Never given back.
std::byte* reserve_address_space(std::size_t size);

// Makes `size` bytes at `at` of a reservation usable (both multiples of
// MEMORY_STEP), asking for huge pages where the system has them. False when
// the system has no memory for it.
bool commit_memory(std::byte* at, std::size_t size);

// Gives the memory of `size` bytes at `at` back to the system; the address
// space stays reserved and can be committed again.
void decommit_memory(std::byte* at, std::size_t size);

}  // namespace quillfeed::platform
