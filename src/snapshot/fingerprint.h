// A table's content reduced to one digest: its column names in order and every
// value, each value with its kind, so that null, empty text, the number 5 and
// the text "5" all differ. Two tables with the same fingerprint hold the same
// columns and rows in the same order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "snapshot/values.h"

namespace quillfeed::fingerprint {

class Table {
 public:
  void columns(const std::vector<std::string>& names);
  void row(std::span<const snapshot::ValueView> values);
  // "<algorithm>:<hex digest>". Once only.
  std::string finish();

 private:
  void put_u64(std::uint64_t n);
  void put(std::string_view bytes);
  void flush();

  static constexpr std::size_t PIECE = 1 << 16;
  platform::Digest digest_;
  // Handed to the digest in large pieces: one call per value would cost more
  // than the hashing itself.
  std::array<char, PIECE> pending_;
  std::size_t used_ = 0;
};

// The fingerprint of the column names alone, in the same form.
std::string of_columns(const std::vector<std::string>& names);

}  // namespace quillfeed::fingerprint
