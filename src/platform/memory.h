// Memory the size of a whole file, for reading the file into.
#pragma once

#include <cstddef>
#include <memory>

namespace quillfeed::platform {

// `size` bytes, left unfilled, that free themselves. On Linux a large
// buffer lies on 2 MiB boundaries and asks for huge pages, so that filling
// it takes a page fault per 2 MiB instead of per 4 KiB.
std::shared_ptr<std::byte> file_buffer(std::size_t size);

}  // namespace quillfeed::platform
