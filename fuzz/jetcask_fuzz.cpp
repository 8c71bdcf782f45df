// Builds a parser over arbitrary bytes and reads every table it finds. The
// parser's own error types are the expected outcome of bad input; anything
// else (another exception, a crash, a hang, a leak) is a bug.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "jetcask/jetcask.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::byte> bytes(size);
  if (size != 0) std::memcpy(bytes.data(), data, size);
  try {
    jetcask::Jetcask db(std::move(bytes));
    for (const auto& [name, page] : db.catalog()) {
      try {
        jetcask::Table table = db.parse_table(name);
        (void)table.row_count();
      } catch (const jetcask::FormatError&) {
      }
    }
  } catch (const jetcask::FormatError&) {
  } catch (const jetcask::InvalidHeaderError&) {
  }
  return 0;
}
