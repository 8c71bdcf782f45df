#include "snapshot/fingerprint.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace quillfeed::fingerprint {
namespace {

// Leads every fingerprint, so that a change of this encoding changes them all.
constexpr std::string_view FORMAT = "quillfeed table 1";

}  // namespace

void Table::put(std::string_view bytes) {
  if (used_ + bytes.size() > PIECE) {
    flush();
    if (bytes.size() > PIECE) {
      digest_.update(bytes);
      return;
    }
  }
  std::memcpy(pending_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void Table::flush() {
  if (used_ == 0) return;
  digest_.update({pending_.data(), used_});
  used_ = 0;
}

void Table::put_u64(std::uint64_t n) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  put({bytes, sizeof bytes});
}

void Table::columns(const std::vector<std::string>& names) {
  put(FORMAT);
  put_u64(names.size());
  for (const auto& name : names) {
    put_u64(name.size());
    put(name);
  }
}

void Table::row(std::span<const snapshot::ValueView> values) {
  put("R");
  // Each value's kind and number (or length) go in as one piece.
  auto kind = [this](char k, std::uint64_t n) {
    char bytes[9] = {k};
    for (int i = 0; i < 8; ++i) bytes[i + 1] = static_cast<char>((n >> (8 * i)) & 0xFF);
    put({bytes, sizeof bytes});
  };
  for (const auto& value : values) {
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      kind('I', static_cast<std::uint64_t>(*i));
    } else if (const auto* d = std::get_if<double>(&value)) {
      kind('D', std::bit_cast<std::uint64_t>(*d));
    } else if (const auto* t = std::get_if<std::string_view>(&value)) {
      kind('T', t->size());
      put(*t);
    } else {
      put("N");
    }
  }
}

std::string Table::finish() {
  flush();
  return std::string(platform::Digest::ALGORITHM) + ":" + digest_.hex();
}

std::string of_columns(const std::vector<std::string>& names) {
  Table table;
  table.columns(names);
  return table.finish();
}

}  // namespace quillfeed::fingerprint
