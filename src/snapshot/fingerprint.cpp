#include "snapshot/fingerprint.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <variant>

namespace quillfeed::fingerprint {
namespace {

// Leads every fingerprint, so that a change of this encoding changes them all.
constexpr std::string_view FORMAT = "quillfeed table 1";

// Writes `n` as 8 bytes, least significant first; returns the end.
char* put_u64_at(char* out, std::uint64_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &n, 8);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  return out + 8;
}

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
  put({bytes, static_cast<std::size_t>(put_u64_at(bytes, n) - bytes)});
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
  // Each value is its kind and its number (or length), then a text's bytes.
  std::size_t size = 1;
  for (const auto& value : values) {
    size += 9;
    if (const auto* t = std::get_if<std::string_view>(&value)) size += t->size();
  }
  // Written straight into the pending bytes when the whole row fits: a row of
  // small values is most of what is hashed, and one pass over it costs less
  // than a call per piece.
  if (size > PIECE - used_) flush();
  const bool whole = size <= PIECE;
  char head[9];
  char* p = whole ? pending_.data() + used_ : head;
  auto take = [&](char* end) {
    if (whole) return end;
    put({head, static_cast<std::size_t>(end - head)});
    return head;
  };
  *p++ = 'R';
  p = take(p);
  for (const auto& value : values) {
    const std::string_view* text = nullptr;
    switch (value.index()) {
      case snapshot::INTEGER_KIND:
        *p++ = 'I';
        p = put_u64_at(p, static_cast<std::uint64_t>(*std::get_if<std::int64_t>(&value)));
        break;
      case snapshot::DOUBLE_KIND:
        *p++ = 'D';
        p = put_u64_at(p, std::bit_cast<std::uint64_t>(*std::get_if<double>(&value)));
        break;
      case snapshot::TEXT_KIND:
        text = std::get_if<std::string_view>(&value);
        *p++ = 'T';
        p = put_u64_at(p, text->size());
        break;
      default:
        *p++ = 'N';
    }
    p = take(p);
    if (!text || text->empty()) continue;
    if (whole) {
      std::memcpy(p, text->data(), text->size());
      p += text->size();
    } else {
      put(*text);
    }
  }
  if (whole) used_ = static_cast<std::size_t>(p - pending_.data());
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
