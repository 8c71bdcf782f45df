// Lays tables out as Jet pages: header page, table definitions (the catalog
// first, at page 2), row pages per table, long-value pages, overflow pages
// for moved rows, and the usage maps through which readers find row pages.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "jetforge/bytes.h"
#include "jetforge/jetforge.h"

namespace jetforge {
namespace {

using detail::append16;
using detail::append32;
using detail::put16;
using detail::put32;
using detail::put64;

// Builds a complete Jet database image in memory and writes it to a file, using the 2048-byte Jet
// 3 page layout or the 4096-byte Jet 4 one. Builder drives the work: it reserves the header page
// and an empty page 1, plans each table's definition, reserves definition pages, and fills the
// catalog table with one row per container and table. It then lays out each table's rows through
// RowEncoder and DataPage, stores the usage maps, and only then writes the definitions, because
// they hold the usage-map pointers. Every page lives in one growing Image buffer, so code keeps
// page numbers and looks pages up again instead of holding pointers.
constexpr std::uint16_t SLOT_POINTER = 0x4000;  // the slot holds a pointer to the row
constexpr std::uint16_t SLOT_MOVED = 0x8000;    // a row reached only through a pointer
constexpr std::uint16_t SLOT_DELETED = 0xC000;
constexpr std::uint32_t LONG_INLINE = 0x80000000;
constexpr std::uint32_t LONG_ONE_RECORD = 0x40000000;
// Record pointers are (page << 8) | slot, so slot numbers stop at 254 and a page holds at most 255
// records.
constexpr std::size_t MAX_SLOTS = 255;  // a record pointer names its slot in 8 bits
constexpr std::uint32_t CONTAINER_ID = 0x0F000000;
constexpr std::int64_t SYSTEM_FLAGS = -2147483648LL;

// Format-dependent offsets and sizes; each derived value is chosen once from the format in the
// constructor.
struct Layout {
  bool jet3;
  std::uint32_t page_size;
  std::size_t tdef_head;    // table head on the first definition page
  std::size_t data_head;    // where a data page's slot table starts
  std::size_t count_at;     // a data page's record count
  std::size_t count_bytes;  // a row's leading column count

  explicit Layout(Format f)
      : jet3(f == Format::Jet3),
        page_size(jet3 ? 2048 : 4096),
        tdef_head(jet3 ? 43 : 63),
        data_head(jet3 ? 10 : 14),
        count_at(jet3 ? 8 : 12),
        count_bytes(jet3 ? 1 : 2) {}

  // The longest record one empty data page takes.
  std::size_t max_record() const { return page_size - data_head - 2; }
};

// All pages lie back to back in one vector, page n starting at n * page_size.
class Image {
 public:
  explicit Image(std::uint32_t page_size) : page_size_(page_size) {}
  // Growing the vector zero-fills the new page and may move the buffer, which invalidates pointers
  // from earlier page() calls.
  std::uint32_t add_page() {
    bytes_.resize(bytes_.size() + page_size_);
    return pages() - 1;
  }
  std::uint8_t* page(std::uint32_t n) { return bytes_.data() + std::size_t(n) * page_size_; }
  std::uint32_t pages() const { return static_cast<std::uint32_t>(bytes_.size() / page_size_); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  // Moves the bytes out and leaves the image empty, so it is called once, after every page is
  // written.
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::uint32_t page_size_;
  std::vector<std::uint8_t> bytes_;
};

// One data page being filled: records grow down from the page end, slots up
// from the header.
class DataPage {
 public:
  // Bytes 0 and 1 mark a data page, and bytes 4..7 hold either the owning table's first definition
  // page or the LVAL tag.
  DataPage(Image& image, const Layout& layout, std::uint32_t owner, bool long_values)
      : image_(&image), layout_(&layout), number_(image.add_page()), top_(layout.page_size) {
    std::uint8_t* p = image.page(number_);
    p[0] = 0x01;
    p[1] = 0x01;
    if (long_values)
      std::memcpy(p + 4, "LVAL", 4);
    else
      put32(p + 4, owner);
    // Writes the free-space and record-count fields so that even a page left empty is consistent.
    update();
  }

  std::uint32_t number() const { return number_; }
  std::size_t count() const { return count_; }
  std::size_t top() const { return top_; }

  // The longest record that still fits, with its slot.
  std::size_t room() const {
    if (count_ >= MAX_SLOTS) return 0;
    std::size_t used = layout_->data_head + 2 * (count_ + 1);
    return top_ > used ? top_ - used : 0;
  }

  // Returns the record pointer of the new slot.
  std::uint32_t add(const std::uint8_t* data, std::size_t n, std::uint16_t flags) {
    top_ -= n;
    // The pointer is fetched again on each call because image pages may have moved since the page
    // was opened.
    std::uint8_t* p = image_->page(number_);
    if (n) std::memcpy(p + top_, data, n);
    put16(p + layout_->data_head + 2 * count_, static_cast<std::uint32_t>(top_ | flags));
    ++count_;
    update();
    // For example, slot 3 of page 17 gives (17 << 8) | 3 = 4355.
    return (number_ << 8) | static_cast<std::uint32_t>(count_ - 1);
  }
  std::uint32_t add(const Bytes& b, std::uint16_t flags) { return add(b.data(), b.size(), flags); }

 private:
  void update() {
    std::uint8_t* p = image_->page(number_);
    // Free space is the gap between the end of the slot table and the lowest record.
    put16(p + 2, static_cast<std::uint32_t>(top_ - (layout_->data_head + 2 * count_)));
    put16(p + layout_->count_at, static_cast<std::uint32_t>(count_));
  }

  Image* image_;
  const Layout* layout_;
  std::uint32_t number_;
  std::size_t top_;
  std::size_t count_ = 0;
};

// Memo and OLE data that lives outside its row.
class LongValueStore {
 public:
  // Opens its first page lazily. One store is made per table, so long values never share pages
  // with those of another table.
  LongValueStore(Image& image, const Layout& layout) : image_(image), layout_(layout) {}

  std::uint32_t put(const std::uint8_t* data, std::size_t n) {
    // When the current page lacks room, a fresh LVAL page replaces it; the old page keeps its
    // bytes in the image.
    if (!page_ || page_->room() < n) page_.emplace(image_, layout_, 0, true);
    return page_->add(data, n, 0);
  }

  // Records of [next pointer][data]; the last is written first so that each
  // record knows its successor.
  std::uint32_t put_chain(const Bytes& data) {
    // Each record carries a 4-byte pointer, so on Jet 4 a chunk is 4080 - 4 = 4076 bytes. For
    // 10000 bytes the chunks start at 0, 4076 and 8152, and the last one is 1848 bytes long.
    const std::size_t chunk = layout_.max_record() - 4;
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < data.size(); at += chunk) starts.push_back(at);
    // The last chunk's next pointer stays 0, which ends the chain.
    std::uint32_t next = 0;
    Bytes record;
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
      std::size_t len = std::min(chunk, data.size() - *it);
      record.assign(4, 0);
      put32(record.data(), next);
      record.insert(record.end(), data.begin() + *it, data.begin() + *it + len);
      next = put(record.data(), record.size());
    }
    // This is the pointer to the first chunk, or 0 when the data is empty.
    return next;
  }

 private:
  Image& image_;
  const Layout& layout_;
  std::optional<DataPage> page_;
};

// Variable-length types are stored in the row's variable area and listed in its offset table; all
// others have a fixed slot.
bool is_fixed(Type t) {
  switch (t) {
    case Type::Text:
    case Type::Binary:
    case Type::Memo:
    case Type::Ole:
    case Type::Numeric:
      return false;
    default:
      return true;
  }
}

// Bytes in the fixed area of a row. Only types answering true in is_fixed reach this with a
// meaningful result.
std::size_t fixed_size(Type t) {
  switch (t) {
    case Type::Boolean:
      return 0;  // kept in the null mask
    case Type::Byte:
      return 1;
    case Type::Int:
      return 2;
    case Type::Long:
    case Type::Single:
      return 4;
    case Type::Money:
    case Type::Double:
    case Type::DateTime:
      return 8;
    case Type::Guid:
      return 16;
    default:
      return 0;
  }
}

struct ColumnPlan {
  // For example, in columns Long, Text, Boolean, Int, Text gets 0 and both later columns get 1.
  std::uint16_t var_index = 0;  // variable columns before this one (its own number if variable)
  std::uint16_t fixed_offset = 0;
  bool fixed = true;
};

struct TablePlan {
  const Table* table = nullptr;
  bool system = false;
  std::vector<ColumnPlan> columns;
  std::size_t fixed_bytes = 0;
  std::size_t var_count = 0;
  // Column records come first and all column names follow them, each encoded by encode_name.
  Bytes body;  // definition after the head
  std::vector<std::uint32_t> tdef_pages;
  std::vector<std::uint32_t> row_pages;
  std::uint32_t used_map = 0;
  std::uint32_t free_map = 0;
};

// Jet 3 prefixes the single-byte text with a 1-byte length, Jet 4 prefixes the UTF-16 bytes with a
// 2-byte byte count.
Bytes encode_name(const Layout& layout, const std::string& name) {
  Bytes out;
  if (layout.jet3) {
    Bytes b = detail::encode_single_byte(name);
    out.push_back(static_cast<std::uint8_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  } else {
    Bytes b = detail::encode_utf16(name);
    append16(out, static_cast<std::uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Declared length in bytes: a Jet 4 Text column of size 50 gives 100, and size 0 falls back to 255
// characters.
std::uint16_t column_length(const Layout& layout, const Column& c) {
  switch (c.type) {
    case Type::Boolean:
      return 1;
    case Type::Text:
      return static_cast<std::uint16_t>((c.size > 0 ? c.size : 255) * (layout.jet3 ? 1 : 2));
    case Type::Binary:
      return static_cast<std::uint16_t>(c.size > 0 ? c.size : 255);
    case Type::Memo:
    case Type::Ole:
      return 0;
    case Type::Numeric:
      return 17;
    default:
      return static_cast<std::uint16_t>(fixed_size(c.type));
  }
}

// Throws before anything is planned if a Jet 3 table has a numeric column.
TablePlan plan_table(const Layout& layout, const Table& table, bool system) {
  TablePlan plan;
  if (layout.jet3)
    for (const auto& c : table.columns())
      if (c.type == Type::Numeric) throw Error("Jet 3 has no numeric columns: " + c.name);
  plan.table = &table;
  plan.system = system;
  // Fixed offsets are handed out in column order. For Long, Text, Boolean, Int this gives offsets
  // 0, -, 0, 4, fixed_bytes 6 and var_count 1.
  for (const auto& c : table.columns()) {
    ColumnPlan cp;
    cp.fixed = is_fixed(c.type);
    cp.var_index = static_cast<std::uint16_t>(plan.var_count);
    if (cp.fixed) {
      // Booleans take no bytes and point at the start of the area.
      cp.fixed_offset = c.type == Type::Boolean ? 0 : static_cast<std::uint16_t>(plan.fixed_bytes);
      plan.fixed_bytes += fixed_size(c.type);
    } else {
      ++plan.var_count;
    }
    plan.columns.push_back(cp);
  }
  // Body: column records, then their names (no indexes).
  Bytes& b = plan.body;
  const auto& cols = table.columns();
  // Each column record is 18 bytes on Jet 3 and 25 on Jet 4. Readers step through them by that
  // size, so the field order below must not change.
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const Column& c = cols[i];
    const ColumnPlan& cp = plan.columns[i];
    std::uint8_t flags = cp.fixed ? 0x01 : 0x00;
    if (c.type != Type::Boolean) flags |= 0x02;  // may be null
    b.push_back(static_cast<std::uint8_t>(c.type));
    if (!layout.jet3) append32(b, 0);
    append16(b, static_cast<std::uint32_t>(i));  // column id: its null-mask bit
    append16(b, cp.var_index);
    append16(b, static_cast<std::uint32_t>(i));  // column order
    if (layout.jet3) {
      if (c.type == Type::Numeric) {
        b.push_back(static_cast<std::uint8_t>(c.precision));
        b.push_back(static_cast<std::uint8_t>(c.scale));
        append32(b, 0);
      } else {
        append16(b, 1);
        append16(b, 0x0409);  // LCID: English (United States)
        append16(b, 1252);    // code page
      }
      b.push_back(flags);
    } else {
      if (c.type == Type::Numeric) {
        b.push_back(static_cast<std::uint8_t>(c.precision));
        b.push_back(static_cast<std::uint8_t>(c.scale));
        append16(b, 0);
      } else if (c.type == Type::Text || c.type == Type::Memo) {
        append16(b, 0x0409);  // general sort order
        append16(b, 0);
      } else {
        append32(b, 0);
      }
      b.push_back(flags);
      bool compressed = (c.type == Type::Text || c.type == Type::Memo) && c.compressed;
      b.push_back(compressed ? 0x01 : 0x00);
      append32(b, 0);
    }
    append16(b, cp.fixed_offset);
    append16(b, column_length(layout, c));
  }
  for (const auto& c : cols) {
    Bytes n = encode_name(layout, c.name);
    b.insert(b.end(), n.begin(), n.end());
  }
  return plan;
}

// The first page holds page_size - tdef_head body bytes and later pages page_size - 8. On Jet 4 a
// 5000-byte body fills 4033 bytes on page one and the remaining 967 on one more page, giving 2
// pages.
std::size_t tdef_page_count(const Layout& layout, const TablePlan& plan) {
  std::size_t first = layout.page_size - layout.tdef_head;
  if (plan.body.size() <= first) return 1;
  std::size_t rest = plan.body.size() - first;
  std::size_t per = layout.page_size - 8;
  return 1 + (rest + per - 1) / per;
}

// A sign byte of 0x80 or 0, then the magnitude as four 32-bit words, the most significant word
// first.
Bytes numeric_bytes(const Decimal& d) {
  Bytes out(17, 0);
  out[0] = d.negative ? 0x80 : 0x00;
  for (int w = 0; w < 4; ++w) {
    auto word = static_cast<std::uint32_t>(d.magnitude >> (32 * (3 - w)));
    put32(out.data() + 1 + 4 * w, word);
  }
  return out;
}

class RowEncoder {
 public:
  RowEncoder(const Layout& layout, const WriteOptions& options, LongValueStore& long_values)
      : layout_(layout), options_(options), long_values_(long_values) {}

  // A row holds the first `held` columns: those the table had when the row
  // was written. Its column count, null mask, fixed area and offset list
  // cover them only; the tail stays, with an empty offset list, when the
  // table had no variable-length columns yet.
  Bytes encode(const TablePlan& plan, const std::vector<Value>& row, std::size_t held) {
    const auto& cols = plan.table->columns();
    // One bit per held column. A set bit means the value is present, except for booleans, where
    // the bit is the value itself.
    Bytes mask((held + 7) / 8, 0);
    Bytes out(layout_.count_bytes + fixed_bytes(plan, held), 0);
    if (layout_.jet3)
      out[0] = static_cast<std::uint8_t>(held);
    else
      put16(out.data(), static_cast<std::uint32_t>(held));
    auto set_bit = [&](std::size_t i) { mask[i / 8] |= static_cast<std::uint8_t>(1 << (i % 8)); };

    for (std::size_t i = 0; i < held; ++i) {
      if (!plan.columns[i].fixed) continue;
      const Value& v = row[i];
      if (cols[i].type == Type::Boolean) {
        if (std::holds_alternative<bool>(v) && std::get<bool>(v)) set_bit(i);
        continue;
      }
      if (std::holds_alternative<std::monostate>(v)) continue;
      set_bit(i);
      write_fixed(cols[i], v, out.data() + layout_.count_bytes + plan.columns[i].fixed_offset);
    }

    // Variable-length values follow one another; a null one takes no bytes.
    std::vector<std::size_t> offsets;
    // Offsets are measured from the start of the record. A null variable value still gets an
    // offset, equal to the next one, so its length reads as zero.
    for (std::size_t i = 0; i < held; ++i) {
      if (plan.columns[i].fixed) continue;
      offsets.push_back(out.size());
      const Value& v = row[i];
      if (std::holds_alternative<std::monostate>(v)) continue;
      set_bit(i);
      Bytes value = variable_bytes(cols[i], v);
      out.insert(out.end(), value.begin(), value.end());
    }
    // Rows of a table without variable-length columns get no tail at all, as described above.
    if (plan.var_count > 0) {
      if (layout_.jet3)
        jet3_tail(out, offsets, mask.size());
      else
        jet4_tail(out, offsets);
    }
    out.insert(out.end(), mask.begin(), mask.end());
    // The check comes after the tail and mask are added, because those count toward the page
    // limit.
    if (out.size() > layout_.max_record())
      throw Error("table " + plan.table->name() + ": a row of " + std::to_string(out.size()) +
                  " bytes does not fit in a page");
    return out;
  }

 private:
  // Values are cast to the column width, so the caller is expected to supply values of the right
  // variant type.
  void write_fixed(const Column& c, const Value& v, std::uint8_t* at) {
    switch (c.type) {
      case Type::Byte:
        *at = static_cast<std::uint8_t>(std::get<std::int64_t>(v));
        break;
      case Type::Int:
        put16(at, static_cast<std::uint32_t>(std::get<std::int64_t>(v)));
        break;
      case Type::Long:
        put32(at, static_cast<std::uint32_t>(std::get<std::int64_t>(v)));
        break;
      case Type::Money:
        put64(at, static_cast<std::uint64_t>(std::get<std::int64_t>(v)));
        break;
      case Type::Single: {
        float f = static_cast<float>(std::get<double>(v));
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put32(at, bits);
        break;
      }
      case Type::Double:
      case Type::DateTime: {
        double d = std::get<double>(v);
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        put64(at, bits);
        break;
      }
      case Type::Guid: {
        const Guid& g = std::get<Guid>(v);
        std::memcpy(at, g.data(), g.size());
        break;
      }
      default:
        break;
    }
  }

  Bytes text_bytes(const Column& c, const std::string& s) const {
    return layout_.jet3 ? detail::encode_single_byte(s) : detail::encode_jet4_text(s, c.compressed);
  }

  // An empty Memo or OLE value gives no bytes. Its offset then marks a zero-length value, while
  // the mask still says not null.
  Bytes variable_bytes(const Column& c, const Value& v) {
    switch (c.type) {
      case Type::Text:
        return text_bytes(c, std::get<std::string>(v));
      case Type::Binary:
        return std::get<Bytes>(v);
      case Type::Numeric:
        return numeric_bytes(std::get<Decimal>(v));
      case Type::Memo: {
        const auto& s = std::get<std::string>(v);
        if (s.empty()) return {};
        return long_value(text_bytes(c, s));
      }
      case Type::Ole: {
        const auto& b = std::get<Bytes>(v);
        if (b.empty()) return {};
        return long_value(b);
      }
      default:
        return {};
    }
  }

  // A 12-byte header holds the length with a storage flag in its top bits, then a record pointer
  // for stored data; inline data follows the header directly.
  Bytes long_value(const Bytes& data) {
    Bytes out;
    out.reserve(12 + std::min(data.size(), options_.inline_limit));
    out.resize(12);
    const auto len = static_cast<std::uint32_t>(data.size());
    if (data.size() <= options_.inline_limit) {
      put32(out.data(), len | LONG_INLINE);
      out.resize(12 + data.size());
      std::copy(data.begin(), data.end(), out.begin() + 12);
    } else if (data.size() <= layout_.max_record()) {
      put32(out.data(), len | LONG_ONE_RECORD);
      put32(out.data() + 4, long_values_.put(data.data(), data.size()));
    } else {
      put32(out.data(), len);
      put32(out.data() + 4, long_values_.put_chain(data));
    }
    return out;
  }

  // The fixed area of the first `held` columns: columns added later sit
  // after it.
  static std::size_t fixed_bytes(const TablePlan& plan, std::size_t held) {
    std::size_t end = 0;
    const auto& cols = plan.table->columns();
    for (std::size_t i = 0; i < held; ++i)
      if (plan.columns[i].fixed)
        end = std::max(end, plan.columns[i].fixed_offset + fixed_size(cols[i].type));
    return end;
  }

  // In file order: end of data, the offsets from last to first, then the variable-column count, 2
  // bytes each.
  void jet4_tail(Bytes& out, const std::vector<std::size_t>& offsets) {
    const std::size_t eod = out.size();
    append16(out, static_cast<std::uint32_t>(eod));
    for (auto it = offsets.rbegin(); it != offsets.rend(); ++it)
      append16(out, static_cast<std::uint32_t>(*it));
    append16(out, static_cast<std::uint32_t>(offsets.size()));
  }

  // In file order: end of the data, the offsets from last to first, the
  // jump table from last to first, the count; the null mask follows. Each
  // offset keeps only its low byte; the row holds one jump entry per 256
  // bytes of its length.
  static void jet3_tail(Bytes& out, std::vector<std::size_t> all, std::size_t mask_bytes) {
    // The end of the data joins the list as its last entry, so a jump entry can point at it.
    all.push_back(out.size());
    const std::size_t nvar = all.size() - 1;
    // Tail bytes besides the jump table: the end-of-data byte, one byte per offset, the count, and
    // the null mask.
    const std::size_t fixed_tail = 1 + nvar + 1 + mask_bytes;
    std::size_t jumps = 0;
    // Adding jump bytes lengthens the row and may call for more. With 300 bytes, 2 offsets and a
    // 1-byte mask: 305 bytes needs 1 jump, 306 bytes still needs 1, so the loop stops.
    for (;;) {
      std::size_t len = out.size() + fixed_tail + jumps;
      std::size_t need = (len - 1) / 256;
      if (need == jumps) break;
      jumps = need;
    }
    // Entry k: the first offset (the end of the data counted last) at or
    // past 256 * (k + 1); 0xFF when the row reaches that far only with its
    // own tail.
    std::vector<std::uint8_t> entries(jumps, 0xFF);
    // With offsets 10 and 270 and the data ending at 300, entry 0 is index 1, the first value at
    // or past 256.
    for (std::size_t k = 0; k < jumps; ++k) {
      for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] >= 256 * (k + 1)) {
          entries[k] = static_cast<std::uint8_t>(i);
          break;
        }
    }
    // Only low bytes are kept: 300 is written as 44, and the jump table supplies the missing high
    // part.
    out.push_back(static_cast<std::uint8_t>(all.back()));
    for (std::size_t i = nvar; i-- > 0;) out.push_back(static_cast<std::uint8_t>(all[i]));
    for (std::size_t k = jumps; k-- > 0;) out.push_back(entries[k]);
    out.push_back(static_cast<std::uint8_t>(nvar));
  }

  const Layout& layout_;
  const WriteOptions& options_;
  LongValueStore& long_values_;
};

// Returns no bytes when no column has a format, and the catalog row's property column then stays
// null.
Bytes property_blob(const Layout& layout, const Table& table) {
  std::vector<const Column*> formatted;
  for (const auto& c : table.columns())
    if (!c.format.empty()) formatted.push_back(&c);
  if (formatted.empty()) return {};
  auto name_bytes = [&](const std::string& s) {
    return layout.jet3 ? detail::encode_single_byte(s) : detail::encode_utf16(s);
  };
  Bytes out;
  const char* magic = layout.jet3 ? "KKD" : "MR2";
  out.insert(out.end(), magic, magic + 4);  // with its zero byte
  Bytes names;
  Bytes format_name = name_bytes("Format");
  append16(names, static_cast<std::uint32_t>(format_name.size()));
  names.insert(names.end(), format_name.begin(), format_name.end());
  // The name chunk, type 0x80, lists each property name once. Property entries refer to "Format"
  // by its index, 0.
  append32(out, static_cast<std::uint32_t>(6 + names.size()));
  append16(out, 0x80);
  out.insert(out.end(), names.begin(), names.end());
  // Each formatted column gets a chunk of type 0x01, holding its name and one text property entry.
  for (const Column* c : formatted) {
    Bytes block;
    Bytes col = name_bytes(c->name);
    append32(block, static_cast<std::uint32_t>(6 + col.size()));
    append16(block, static_cast<std::uint32_t>(col.size()));
    block.insert(block.end(), col.begin(), col.end());
    Bytes value =
        layout.jet3 ? detail::encode_single_byte(c->format) : detail::encode_utf16(c->format);
    append16(block, static_cast<std::uint32_t>(8 + value.size()));
    block.push_back(0);                                      // DDL flag
    block.push_back(static_cast<std::uint8_t>(Type::Text));  // property type
    append16(block, 0);                                      // name index: "Format"
    append16(block, static_cast<std::uint32_t>(value.size()));
    block.insert(block.end(), value.begin(), value.end());
    append32(out, static_cast<std::uint32_t>(6 + block.size()));
    append16(out, 0x01);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// Column order matters: fill_catalog fills these by position (0 Id, 1 ParentId, 2 Name, 4 Type, 5
// and 6 dates, 7 Flags, 8 LvProp).
std::vector<Column> catalog_columns() {
  return {
      {"Id", Type::Long},
      {"ParentId", Type::Long},
      {"Name", Type::Text, 255},
      {"Owner", Type::Binary, 255},
      {"Type", Type::Int},
      {"DateCreate", Type::DateTime},
      {"DateUpdate", Type::DateTime},
      {"Flags", Type::Long},
      {"LvProp", Type::Ole},
      {"Database", Type::Memo},
      {"Connect", Type::Memo},
      {"ForeignName", Type::Text, 255},
      {"RmtInfoShort", Type::Binary, 255},
      {"RmtInfoLong", Type::Ole},
      {"Lv", Type::Ole},
      {"LvModule", Type::Ole},
      {"LvExtra", Type::Ole},
  };
}

// RC4 key scheduling and keystream XOR done in place, so applying it twice restores the bytes.
void rc4_mask(std::uint8_t* data, std::size_t n) {
  const std::uint8_t key[4] = {0xC7, 0xDA, 0x39, 0x6B};
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + key[i % 4]) & 0xFF;
    std::swap(s[i], s[j]);
  }
  for (std::size_t k = 0, i = 0, j = 0; k < n; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    data[k] ^= s[(s[i] + s[j]) & 0xFF];
  }
}

// The code page and locale are written into the plain region before it is masked, so they end up
// stored masked.
void write_header(const Layout& layout, std::uint8_t* p) {
  p[1] = 0x01;
  std::memcpy(p + 4, "Standard Jet DB", 16);
  // The version field is 0 for Jet 3 and 1 for Jet 4.
  put32(p + 0x14, layout.jet3 ? 0 : 1);
  std::uint8_t* plain = p + 0x18;
  const std::size_t n = layout.jet3 ? 126 : 128;
  put16(plain + 36, 1252);  // code page
  if (layout.jet3)
    put16(plain + 34, 0x0409);
  else
    put16(plain + 86, 0x0409);
  rc4_mask(plain, n);
}

// A usage map record: inline bitmap (type 0) when the pages lie close
// together, otherwise references to bitmap pages (type 1).
Bytes usage_map(const Layout& layout, Image& image, const std::vector<std::uint32_t>& pages,
                std::size_t inline_pages) {
  Bytes out;
  // An empty map is type 0 with first page 0 and 64 zero bitmap bytes.
  if (pages.empty()) {
    out.assign(1 + 4 + 64, 0);
    return out;
  }
  const std::uint32_t first = *std::min_element(pages.begin(), pages.end());
  const std::uint32_t last = *std::max_element(pages.begin(), pages.end());
  const std::size_t range = last - first + 1;
  // For pages {20, 21, 30}: first is 20, range 11, the bitmap is the minimum 64 bytes, and page 30
  // sets bit 2 of the bitmap's second byte.
  if (range <= inline_pages) {
    out.assign(1 + 4 + std::max<std::size_t>(64, (range + 7) / 8), 0);
    put32(out.data() + 1, first);
    for (auto pg : pages)
      out[5 + (pg - first) / 8] |= static_cast<std::uint8_t>(1 << ((pg - first) % 8));
    return out;
  }
  // Each bitmap page holds bits after a 4-byte header: (4096 - 4) * 8 = 32736 pages per map on Jet
  // 4.
  const std::size_t bits = (layout.page_size - 4) * 8;
  // There is one 4-byte reference per bitmap page up to the one covering the last page. Entries
  // for ranges with no pages stay 0.
  const std::size_t maps = last / bits + 1;
  out.assign(1 + 4 * maps, 0);
  out[0] = 0x01;
  std::map<std::size_t, std::uint32_t> made;
  for (auto pg : pages) {
    std::size_t ind = pg / bits;
    auto it = made.find(ind);
    if (it == made.end()) {
      // Bitmap pages are added to the image here, after all row pages, and only for ranges that
      // hold at least one page.
      std::uint32_t bitmap = image.add_page();
      std::uint8_t* b = image.page(bitmap);
      b[0] = 0x05;
      b[1] = 0x01;
      it = made.emplace(ind, bitmap).first;
      put32(out.data() + 1 + 4 * ind, bitmap);
    }
    std::size_t bit = pg % bits;
    image.page(it->second)[4 + bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
  }
  return out;
}

void write_tdef(const Layout& layout, Image& image, const TablePlan& plan) {
  const auto& cols = plan.table->columns();
  // Sized for the larger Jet 4 head. Only tdef_head bytes are copied to the page.
  std::uint8_t head[63] = {};
  head[0] = 0x02;
  head[1] = 0x01;
  // The length counts everything after the 8-byte page header.
  const std::uint32_t def_len = static_cast<std::uint32_t>(layout.tdef_head - 8 + plan.body.size());
  put32(head + 8, def_len);
  const std::uint32_t rows = static_cast<std::uint32_t>(plan.table->live_rows());
  const std::size_t at = layout.jet3 ? 20 : 40;  // table type and the fields after it
  if (layout.jet3) {
    put32(head + 12, rows);
  } else {
    put32(head + 16, rows);
    put32(head + 24, 1);  // autonumber increment
  }
  head[at] = plan.system ? 0x53 : 0x4E;
  // The column count is written twice, at +1 and at +5.
  put16(head + at + 1, static_cast<std::uint32_t>(cols.size()));
  put16(head + at + 3, static_cast<std::uint32_t>(plan.var_count));
  put16(head + at + 5, static_cast<std::uint32_t>(cols.size()));
  put32(head + at + 7, 0);   // logical indexes
  put32(head + at + 11, 0);  // physical indexes
  put32(head + at + 15, plan.used_map);
  put32(head + at + 19, plan.free_map);

  std::size_t done = 0;
  for (std::size_t k = 0; k < plan.tdef_pages.size(); ++k) {
    std::uint8_t* p = image.page(plan.tdef_pages[k]);
    std::size_t start = k == 0 ? layout.tdef_head : 8;
    if (k == 0) std::memcpy(p, head, layout.tdef_head);
    p[0] = 0x02;
    p[1] = 0x01;
    // Body bytes continue across pages in order. The last page takes whatever remains.
    std::size_t n = std::min(plan.body.size() - done, layout.page_size - start);
    std::memcpy(p + start, plan.body.data() + done, n);
    done += n;
    if (layout.jet3) {
      p[2] = 'V';
      p[3] = 'C';
    } else {
      put16(p + 2, static_cast<std::uint32_t>(layout.page_size - start - n));
    }
    // Each definition page points to the next one, and the last points to 0.
    put32(p + 4, k + 1 < plan.tdef_pages.size() ? plan.tdef_pages[k + 1] : 0);
  }
}

class Builder {
 public:
  Builder(const Database& db, const WriteOptions& options)
      : db_(db),
        options_(options),
        layout_(db.format()),
        image_(layout_.page_size),
        catalog_("MSysObjects", catalog_columns()) {}

  // The size estimate only sets the vector's starting capacity, so a low guess is harmless.
  std::vector<std::uint8_t> build() {
    std::size_t estimate = 0;
    for (const auto& t : db_.tables()) estimate += t.rows().size() * t.columns().size() * 8;
    image_.reserve(estimate + 64 * layout_.page_size);
    image_.add_page();                    // header
    // Page 1 is an empty data page, so the catalog's first definition page is page 2.
    DataPage(image_, layout_, 1, false);  // page 1: kept empty

    plans_.push_back(plan_table(layout_, catalog_, true));
    for (const auto& t : db_.tables()) plans_.push_back(plan_table(layout_, t, false));
    // Definition pages are reserved before any rows exist, because catalog rows store each table's
    // first definition page as its id.
    for (auto& plan : plans_) {
      std::size_t n = tdef_page_count(layout_, plan);
      for (std::size_t k = 0; k < n; ++k) plan.tdef_pages.push_back(image_.add_page());
    }
    // The catalog must be filled before rows are laid out. Its plan points at catalog_, so the
    // rows added here are encoded with it.
    fill_catalog();
    for (auto& plan : plans_) lay_out_rows(plan);
    // Usage maps need every table's row page list, and write_tdef needs the map pointers, so these
    // two steps go in this order.
    write_usage_maps();
    for (const auto& plan : plans_) write_tdef(layout_, image_, plan);
    write_header(layout_, image_.page(0));
    return image_.take();
  }

 private:
  void fill_catalog() {
    const double stamp = date_value(2024, 1, 1, 9, 0, 0);
    auto object = [&](std::int64_t id, std::int64_t parent, const std::string& name,
                      std::int64_t type, std::int64_t flags, Bytes props) {
      std::vector<Value> row(catalog_.columns().size());
      row[0] = id;
      row[1] = parent;
      row[2] = name;
      row[4] = type;
      row[5] = stamp;
      row[6] = stamp;
      row[7] = flags;
      if (!props.empty()) row[8] = std::move(props);
      catalog_.add_row(std::move(row));
    };
    // The containers are their own parents and all tables sit under the Tables container.
    object(CONTAINER_ID, CONTAINER_ID, "Tables", 3, 0, {});
    object(CONTAINER_ID + 1, CONTAINER_ID, "Databases", 3, 0, {});
    object(CONTAINER_ID + 2, CONTAINER_ID, "Relationships", 3, 0, {});
    object(plans_[0].tdef_pages[0], CONTAINER_ID, "MSysObjects", 1, SYSTEM_FLAGS, {});
    for (std::size_t i = 1; i < plans_.size(); ++i) {
      const Table& t = *plans_[i].table;
      object(plans_[i].tdef_pages[0], CONTAINER_ID, t.name(), 1, 0, property_blob(layout_, t));
    }
  }

  // Rows are encoded in table order and placed by their placement. row_pages collects only live
  // pages, which are the pages the used-space map lists.
  void lay_out_rows(TablePlan& plan) {
    const std::uint32_t owner = plan.tdef_pages[0];
    LongValueStore long_values(image_, layout_);
    RowEncoder encoder(layout_, options_, long_values);
    std::optional<DataPage> page, freed;
    struct Moved {
      Bytes row;
      std::uint32_t page;
      std::uint32_t pointer;
    };
    std::vector<Moved> moved;
    // A page is taken when the first row that needs it comes, so pages of
    // freed rows lie among the table's live pages.
    auto room_on = [&](std::optional<DataPage>& p, std::size_t n, bool live) -> DataPage& {
      if (!p || p->room() < n) {
        p.emplace(image_, layout_, owner, false);
        if (live) plan.row_pages.push_back(p->number());
      }
      return *p;
    };
    const auto& rows = plan.table->rows();
    for (std::size_t r = 0; r < rows.size(); ++r) {
      Bytes row = encoder.encode(plan, rows[r], plan.table->columns_held()[r]);
      switch (plan.table->placements()[r]) {
        case Placement::InPlace:
          room_on(page, row.size(), true).add(row, 0);
          break;
        case Placement::Deleted:
          // A deleted row keeps its bytes and its slot on a live page, with the slot marked
          // deleted.
          room_on(page, row.size(), true).add(row, SLOT_DELETED);
          break;
        case Placement::Freed:
          // Freed rows sit on their own pages, which no usage map lists.
          room_on(freed, row.size(), false).add(row, 0);
          break;
        case Placement::Moved: {
          const std::uint8_t placeholder[4] = {};
          // The row is represented by a 4-byte slot flagged as a pointer. Its target is unknown
          // until the overflow pages are filled.
          DataPage& p = room_on(page, 4, true);
          std::uint32_t ptr = p.add(placeholder, 4, SLOT_POINTER);
          moved.push_back({std::move(row), p.number(), ptr});
          break;
        }
      }
    }
    // Moved rows go after all others, on pages of their own.
    std::optional<DataPage> overflow;
    for (auto& m : moved) {
      std::uint32_t target = room_on(overflow, m.row.size(), true).add(m.row, SLOT_MOVED);
      std::uint8_t* p = image_.page(m.page);
      // Reads the placeholder's slot entry. The low 12 bits give its record offset, with the flag
      // bits stripped, and the target record pointer is written there.
      std::size_t slot = m.pointer & 0xFF;
      std::uint32_t entry =
          p[layout_.data_head + 2 * slot] | (p[layout_.data_head + 2 * slot + 1] << 8);
      put32(p + (entry & 0x0FFF), target);
    }
  }

  void write_usage_maps() {
    std::optional<DataPage> page;
    // Map records of every table share data pages with owner 0. A new page opens when a record
    // does not fit.
    auto store = [&](const Bytes& record) {
      if (!page || page->room() < record.size()) page.emplace(image_, layout_, 0, false);
      return page->add(record, 0);
    };
    for (auto& plan : plans_) {
      Bytes used = usage_map(layout_, image_, plan.row_pages, options_.inline_map_pages);
      plan.used_map = store(used);
      // Each free-space map is an empty 69-byte map record.
      plan.free_map = store(usage_map(layout_, image_, {}, 0));
    }
  }

  const Database& db_;
  const WriteOptions& options_;
  Layout layout_;
  Image image_;
  Table catalog_;
  std::vector<TablePlan> plans_;
};

}  // namespace

// The Builder is temporary, so every call plans and lays out the image from scratch.
std::vector<std::uint8_t> Database::build(const WriteOptions& options) const {
  return Builder(*this, options).build();
}

void Database::write(const std::filesystem::path& path, const WriteOptions& options) const {
  detail::write_image(path, build(options));
}

namespace detail {

void write_image(const std::filesystem::path& path, const std::vector<std::uint8_t>& image) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  // Opening the file truncates it, and a failed write or flush throws with the path.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace detail

}  // namespace jetforge
