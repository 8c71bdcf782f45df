// The memory parsers read files into, kept from one file to the next.
#include <gtest/gtest.h>

#include <cstddef>

#include "snapshot/reader.h"

using namespace quillfeed::snapshot;

namespace {

// A buffer let go serves the next file that fits it (at least half its
// size), whichever copy of the buffers asks; one still in use does not.
TEST(FileBuffers, ServeTheNextFileFromTheBufferLetGo) {
  const FileBuffers buffers;
  const FileBuffers copy = buffers;
  for (std::size_t size : {1000u, 500u, 999u}) {
    std::byte* kept = nullptr;
    {
      auto a = buffers(1000);
      kept = a.get();
    }
    auto b = copy(size);
    EXPECT_EQ(b.get(), kept) << size;
    auto c = buffers(size);
    EXPECT_NE(c.get(), kept) << size;
  }
}

}  // namespace
