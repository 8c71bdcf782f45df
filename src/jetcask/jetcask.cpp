#include "jetcask/jetcask.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <set>
#include <unordered_set>

#include "jetcask/utils.h"

namespace jetcask {

std::shared_ptr<spdlog::logger> named_logger(const std::string& name);

namespace {

spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> l = logger();
  return *l;
}

// A long-value header, or the header of the page a long value points into,
// that does not decode: the value falls back to its raw bytes.
class UndecodableHeader : public FormatError {
 public:
  using FormatError::FormatError;
};

constexpr std::array<std::int64_t, 4> SYSTEM_TABLE_FLAGS{-2147483648LL, -2, 2147483648LL, 2};
constexpr const char* CATALOG_NAME = "MSysObjects";

std::uint32_t u32_at(Bytes b) { return Reader(b).u32(); }

bool mask_bit(Bytes mask, std::size_t n) {
  return (std::to_integer<unsigned>(mask[n / 8]) >> (n % 8)) & 1;
}

ByteString to_bytes(Bytes b) { return ByteString(b.begin(), b.end()); }

// Builds a Table from scanned values: a column enters at its first value.
class TableSink : public ValueSink {
 public:
  TableSink(Table& table, const std::vector<std::string>& names)
      : table_(table), names_(names), positions_(names.size(), NONE) {}
  void value(std::size_t column, Value&& v) override {
    std::size_t& p = positions_[column];
    if (p == NONE) p = table_.add_column(names_[column]);
    table_.at(p).push_back(std::move(v));
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  Table& table_;
  const std::vector<std::string>& names_;
  std::vector<std::size_t> positions_;
};

}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> l = named_logger("jetcask");
  return l;
}

// ---------------------------------------------------------------------------
// AccessTable

AccessTable::AccessTable(TableObj table, int version, std::size_t page_size,
                         const PageMap& data_pages, const PageMap& table_defs,
                         const ColumnProperties* props)
    : table_(std::move(table)),
      version_(version),
      page_size_(page_size),
      data_pages_(&data_pages),
      table_defs_(&table_defs),
      props_(props) {
  // Rows and long values of genuine files never overlap, so everything a
  // scan reads fits in the data pages; more means slots overlap on purpose.
  budget_ = 2 * data_pages.size() * page_size + (1u << 20);
  get_table_columns();
}

Bytes AccessTable::merge_table_data(std::uint32_t page_number, std::vector<std::byte>& storage) {
  std::unordered_set<std::size_t> seen{table_.offset};
  std::uint32_t next = page_number;
  while (next != 0) {
    std::size_t offset = std::size_t{next} * page_size_;
    if (!seen.insert(offset).second)
      throw FormatError("table definition chain returns to page " + std::to_string(next));
    auto it = table_defs_->find(offset);
    if (it == table_defs_->end())
      throw FormatError("no table-definition page at page " + std::to_string(next));
    TdefHeader h = parse_tdef_header(it->second);
    Bytes body = slice_from(it->second, TDEF_HEADER_END);
    storage.insert(storage.end(), body.begin(), body.end());
    next = h.next_page_ptr;
  }
  return storage;
}

void AccessTable::get_table_columns() {
  try {
    head_ = parse_table_head(table_.value, version_);
    Bytes first = slice_from(table_.value, head_.tdef_header_end);
    std::vector<std::byte> storage;
    Bytes body = first;
    if (head_.tdef_header.next_page_ptr != 0) {
      storage.assign(first.begin(), first.end());
      body = merge_table_data(head_.tdef_header.next_page_ptr, storage);
    }
    static_cast<TableData&>(head_) = parse_table_data(
        body, head_.index_count, head_.real_index_count, head_.column_count, version_);
  } catch (const FormatError&) {
    log().error("Failed to parse table header {}", utils::escape_bytes(table_.value));
    throw;
  }

  const auto& records = head_.column;
  if (records.empty()) throw FormatError("table definition has no columns");
  std::uint16_t smallest = records[0].column_index;
  for (const auto& c : records) smallest = std::min(smallest, c.column_index);
  std::set<std::size_t> index_keys;
  for (const auto& c : records) index_keys.insert(std::size_t{c.column_index} - smallest);
  bool by_id = index_keys.size() != records.size();

  for (std::size_t k = 0; k < records.size(); ++k) {
    Column c;
    c.record = records[k];
    c.name = head_.column_names[k];
    c.key = by_id ? c.record.column_id : std::size_t{c.record.column_index} - smallest;
    if (props_) {
      auto it = props_->find(c.name);
      if (it != props_->end()) c.extra_props = &it->second;
    }
    auto same = std::find_if(columns_.begin(), columns_.end(),
                             [&](const Column& o) { return o.key == c.key; });
    if (same != columns_.end())
      *same = std::move(c);
    else
      columns_.push_back(std::move(c));
  }
  for (auto& c : columns_) {
    auto it = std::find(names_.begin(), names_.end(), c.name);
    c.slot = static_cast<std::size_t>(it - names_.begin());
    if (it == names_.end()) names_.push_back(c.name);
  }
  for (const auto& c : columns_) (c.record.fixed_length() ? fixed_ : variable_).push_back(&c);
  std::stable_sort(variable_.begin(), variable_.end(),
                   [](const Column* a, const Column* b) { return a->key < b->key; });

  for (const auto& index : head_.all_indexes) {
    if (index.idx_col_num >= head_.real_index_2.size())
      throw FormatError("index names detail record " + std::to_string(index.idx_col_num) +
                        " that does not exist");
    if (index.idx_type != 1) continue;
    for (const auto& entry : head_.real_index_2[index.idx_col_num].unk_struct) {
      if (entry.col_id == EMPTY_INDEX_COLUMN) continue;
      auto it = std::find_if(columns_.begin(), columns_.end(),
                             [&](const Column& c) { return c.key == entry.col_id; });
      if (it == columns_.end())
        throw FormatError("primary key names column " + std::to_string(entry.col_id) +
                          " that does not exist");
      primary_keys_.push_back(it->name);
    }
  }
  if (columns_.size() != head_.column_count)
    log().debug("expected {} columns got {}", head_.column_count, columns_.size());
}

Table AccessTable::parse() {
  Table table;
  if (table_.linked_pages.empty()) {
    for (const auto& name : names_) table.add_column(name);
    return table;
  }
  TableSink sink(table, names_);
  scan(sink);
  return table;
}

void AccessTable::scan(ValueSink& sink) {
  spent_ = 0;
  for (Bytes page : table_.linked_pages) scan_page(page, sink);
}

void AccessTable::spend(std::size_t n) {
  spent_ += n;
  if (spent_ > budget_) throw FormatError("rows of the table overlap beyond its data pages");
}

void AccessTable::scan_page(Bytes page, ValueSink& sink) {
  DataPageHeader header = parse_data_page_header(page, version_);
  std::size_t boundary = 0;  // 0: none yet, or the end of the page
  for (std::size_t slot = 0; slot < header.record_count; ++slot) {
    std::uint16_t entry = header.record_offset(slot);
    if (entry & 0x8000) {
      boundary = entry & 0x0FFF;
    } else if (entry & 0x4000) {
      std::size_t at = entry & 0x0FFF;
      boundary = at;
      Bytes pointer = slice(page, at, at + 4);
      if (pointer.size() < 4) throw FormatError("overflow pointer cut short by the page end");
      std::optional<Bytes> row = get_overflow_record(u32_at(pointer));
      if (row && !row->empty()) parse_row(*row, sink);
    } else {
      Bytes row = boundary == 0 ? slice_from(page, entry) : slice(page, entry, boundary);
      boundary = entry;
      if (!row.empty()) parse_row(row, sink);
    }
  }
}

void AccessTable::parse_row(Bytes row, ValueSink& sink) {
  spend(row.size());
  // A row holds as many columns as its table had when it was written; its
  // null mask is sized by that count, and later columns are null in it.
  std::size_t width = version_specific<std::size_t>(version_, 1, 2);
  std::size_t row_columns = row.size() >= width ? Reader(row).u16() : 0;
  if (version_ == 3 && row.size() >= 1) row_columns = Reader(row).u8();
  std::size_t n = (row_columns + 7) / 8;
  if (n == 0 || n >= row.size()) {
    log().error("Failed to parse null table column count {}", row_columns);
    return;
  }
  Bytes mask = row.last(n);
  Bytes area = row.subspan(width);
  for (const Column* c : fixed_) {
    std::optional<Value> v = parse_fixed_length_data(area, *c, mask, row_columns);
    if (v) sink.value(c->slot, std::move(*v));
  }
  if (!variable_.empty()) {
    std::optional<RowMetadata> meta = parse_dynamic_length_records_metadata(row, n);
    if (meta && meta->offset_count != 0)
      parse_dynamic_length_data(row, *meta, mask, row_columns, sink);
  }
  sink.end_row();
}

std::optional<Value> AccessTable::parse_fixed_length_data(Bytes area, const Column& column,
                                                          Bytes mask, std::size_t row_columns) {
  const ColumnRecord& r = column.record;
  if (r.column_id >= row_columns) {
    if (r.column_id >= mask.size() * 8)
      log().warn(
          "Invalid null table. Bool values may be wrong, deleted values may be shown in the db.");
    return Value{};
  }
  bool present = mask_bit(mask, r.column_id);
  if (r.type == utils::TYPE_BOOLEAN) return Value{present};
  if (r.fixed_offset > area.size()) {
    log().error("Column offset is bigger than the length of the record {}", r.fixed_offset);
    return std::nullopt;
  }
  Bytes bytes = area.subspan(r.fixed_offset);
  Value v;
  if (r.type == utils::TYPE_96_bit_17_BYTES && bytes.size() >= 17) {
    v = utils::numeric_to_string(bytes.first(17), r.scale.value_or(6));
  } else {
    // Text and binary values stop at the column's length; the rest of the
    // row belongs to other columns.
    if ((r.type == utils::TYPE_TEXT || r.type == utils::TYPE_BINARY) && r.length != 0)
      bytes = slice(bytes, 0, r.length);
    const Properties* props =
        column.extra_props && !column.extra_props->empty() ? column.extra_props : nullptr;
    v = utils::parse_type(r.type, bytes, std::nullopt, version_, props);
  }
  return present ? std::move(v) : Value{};
}

std::optional<RowMetadata> AccessTable::parse_dynamic_length_records_metadata(Bytes row,
                                                                              std::size_t n) {
  Bytes body = row.first(row.size() - n);
  if (version_ != 3) return parse_relative_object_metadata_struct(body, 0, version_);

  std::size_t jumps = (row.size() - 1) / 256;
  RowMetadata first;
  try {
    first = parse_relative_object_metadata_struct(body, jumps, version_);
  } catch (const FormatError&) {
    log().error("Failed parsing record");
    return std::nullopt;
  }
  std::uint16_t wanted = head_.variable_columns;
  if (first.variable_length_field_count == wanted) return first;
  if (wanted > 0xFF) throw FormatError("variable column count does not fit in a byte");
  // Re-sync on the first byte, reading backwards, that holds the expected count.
  std::size_t p = 0;
  while (p < body.size() && std::to_integer<unsigned>(body[body.size() - 1 - p]) != wanted) ++p;
  if (p < body.size() && p < 10) {
    try {
      return parse_relative_object_metadata_struct(body, jumps, version_, p);
    } catch (const FormatError&) {
      log().error("Failed to parse record metadata: {}", utils::escape_bytes(row));
      return first;
    }
  }
  log().warn("Record did not parse correctly. Number of columns: {} number of parsed columns: {}",
             wanted, first.variable_length_field_count);
  return std::nullopt;
}

void AccessTable::parse_dynamic_length_data(Bytes row, const RowMetadata& meta, Bytes mask,
                                            std::size_t row_columns, ValueSink& sink) {
  std::size_t addition = 0;
  for (const Column* each : variable_) {
    const Column& column = *each;
    const ColumnRecord& r = column.record;
    bool present;
    if (r.column_id >= row_columns) {
      if (r.column_id >= mask.size() * 8)
        log().warn("Invalid null table. null values may be shown in the db.");
      present = false;
    } else {
      present = mask_bit(mask, r.column_id);
    }
    if (!present) {
      sink.value(column.slot, Value{});
      continue;
    }
    // Offsets are numbered by the column's variable-column number, which
    // keeps its place when earlier columns are deleted.
    std::size_t i = r.variable_column_number;
    if (version_ == 3) {
      for (std::size_t k = 0; k < meta.jump_count; ++k) {
        if (meta.jump(k) == i) {
          addition += 256;
          break;
        }
      }
    }
    if (i >= meta.offset_count)
      throw FormatError("row has no offset for variable-length column " + column.name);
    std::size_t start = meta.offset(i);
    std::size_t end = i + 1 < meta.offset_count ? meta.offset(i + 1) : meta.var_len_count;
    if (start == end) {
      sink.value(column.slot, std::string());
      continue;
    }
    Bytes bytes = slice(row, start + addition, end + addition);
    Value v;
    switch (r.type) {
      case utils::TYPE_MEMO:
      case utils::TYPE_OLE: {
        bool raw = r.type == utils::TYPE_OLE;
        try {
          v = parse_memo(bytes, raw);
        } catch (const UndecodableHeader&) {
          log().warn(raw ? "Failed to parse OLE field. Using data as bytes"
                         : "Failed to parse memo field. Using data as bytes");
          v = to_bytes(bytes);
        }
        break;
      }
      case utils::TYPE_96_bit_17_BYTES:
        if (bytes.size() != 17) {
          log().warn("Relative numeric field has invalid length {}, expected 17", bytes.size());
          v = to_bytes(bytes);
        } else {
          v = utils::numeric_to_string(bytes, r.scale.value_or(6));
        }
        break;
      default:
        v = utils::parse_type(r.type, bytes, bytes.size(), version_);
    }
    sink.value(column.slot, std::move(v));
  }
}

std::optional<Bytes> AccessTable::get_overflow_record(std::uint32_t record_pointer) {
  std::size_t slot = record_pointer & 0xFF;
  std::size_t offset = std::size_t{record_pointer >> 8} * page_size_;
  auto it = data_pages_->find(offset);
  if (it == data_pages_->end()) {
    log().warn("Could not find overflow record data page overflow pointer: {}", record_pointer);
    return std::nullopt;
  }
  Bytes page = it->second;
  DataPageHeader header;
  try {
    header = parse_data_page_header(page, version_);
  } catch (const FormatError& e) {
    throw UndecodableHeader(e.what());
  }
  if (slot >= header.record_count) {
    log().warn("Failed parsing overflow record offset");
    return std::nullopt;
  }
  std::size_t entry = header.record_offset(slot);
  std::size_t start = entry;
  if (entry & 0x8000) {
    start = entry & 0x0FFF;
  } else {
    log().debug("Overflow record flag is not present {}", start);
  }
  std::size_t end = page.size();
  if (slot > 0) {
    std::size_t previous = header.record_offset(slot - 1);
    if (previous & 0xC000) {
      std::size_t masked = previous & 0x0FFF;
      if (masked != 0) end = masked;
    } else {
      end = previous;
    }
  }
  return slice(page, start, end);
}

Value AccessTable::parse_memo(Bytes value, bool raw) {
  if (log().should_log(spdlog::level::debug))
    log().debug("Parsing memo field {}", utils::escape_bytes(value));
  if (value.size() < 12) throw UndecodableHeader("long-value header needs 12 bytes");
  Reader header(value);
  std::uint32_t memo_length = header.u32();
  std::uint32_t record_pointer = header.u32();

  std::optional<ByteString> owned;
  Bytes data;
  if (memo_length & 0x80000000u) {
    log().debug("memo data inline");
    std::size_t n = memo_length & 0x3FFFFFFFu;
    if (value.size() < 12 + n) {
      log().warn("Inline memo field has invalid length using full data");
      data = value.subspan(12);
    } else {
      data = value.subspan(12, n);
    }
  } else if (memo_length & 0x40000000u) {
    log().debug("LVAL type 1");
    if (std::optional<Bytes> record = get_overflow_record(record_pointer)) data = *record;
  } else {
    log().debug("LVAL type 2");
    owned.emplace();
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t next = record_pointer;
    do {
      if (!seen.insert(next).second)
        throw FormatError("long-value chain returns to record " + std::to_string(next));
      std::optional<Bytes> record = get_overflow_record(next);
      if (!record || record->size() < 4)
        throw FormatError("long-value chain record " + std::to_string(next) + " is missing");
      next = u32_at(*record);
      spend(record->size());
      owned->insert(owned->end(), record->begin() + 4, record->end());
    } while (next != 0);
    data = *owned;
  }
  spend(data.size());
  if (data.empty()) return Value{};
  if (raw) return owned ? std::move(*owned) : to_bytes(data);
  return utils::parse_type(utils::TYPE_TEXT, data, data.size(), version_);
}

// ---------------------------------------------------------------------------
// Jetcask

Jetcask::Jetcask(const std::filesystem::path& path) : db_data_(utils::read_db_file(path)) {
  build();
}

Jetcask::Jetcask(std::vector<std::byte> data) : db_data_(std::move(data)) { build(); }

void Jetcask::build() {
  parse_file_header();
  utils::Pages pages = utils::categorize_pages(db_data_, page_size_);
  table_defs_ = std::move(pages.table_defs);
  data_pages_ = std::move(pages.data_pages);
  all_pages_ = std::move(pages.all_pages);
  link_tables_to_data();
  parse_catalog();
  extra_props_ = parse_msys_table(*this);
}

void Jetcask::parse_file_header() {
  AccessHeader header;
  try {
    header = parse_access_header(db_data_);
  } catch (const FormatError&) {
    throw InvalidHeaderError("Failed to parse DB file header. Check it is a valid access database");
  }
  std::uint32_t code = header.jet_version;
  if (std::find(NEW_VERSIONS.begin(), NEW_VERSIONS.end(), code) != NEW_VERSIONS.end()) {
    for (const auto& [c, number] : ALL_VERSIONS)
      if (c == code) version_ = number;
    page_size_ = PAGE_SIZE_V4;
  } else {
    if (code != VERSION_3)
      log().error("Unknown database version {} Trying to parse database as version 3", code);
    version_ = 3;
    page_size_ = PAGE_SIZE_V3;
  }
  log().info("DataBase version {}", code);
}

void Jetcask::link_tables_to_data() {
  for (const auto& [offset, page] : data_pages_) {
    DataPageHeader header;
    try {
      header = parse_data_page_header(page, version_);
    } catch (const FormatError&) {
      log().error("Failed to parse data page {}", utils::escape_bytes(page));
      continue;
    }
    std::size_t owner = std::size_t{header.owner} * page_size_;
    auto def = table_defs_.find(owner);
    if (def == table_defs_.end()) continue;
    auto [it, added] = tables_with_data_.try_emplace(owner);
    if (added) {
      it->second.value = def->second;
      it->second.offset = owner;
    }
    it->second.linked_pages.push_back(page);
  }
}

void Jetcask::enter_catalog(const std::string& name, std::int64_t page) {
  auto [it, added] = catalog_index_.try_emplace(name, catalog_.size());
  if (added)
    catalog_.emplace_back(name, page);
  else
    catalog_[it->second].second = page;
}

void Jetcask::parse_catalog() {
  auto it = tables_with_data_.find(2 * page_size_);
  if (it == tables_with_data_.end())
    throw FormatError("page 2 is not a table definition with data pages");
  AccessTable catalog_table(it->second, version_, page_size_, data_pages_, table_defs_);
  Table parsed = catalog_table.parse();
  const std::vector<Value>* names = parsed.find("Name");
  if (!names) return;
  static const std::vector<Value> none;
  auto column = [&](const char* name) -> const std::vector<Value>& {
    const std::vector<Value>* c = parsed.find(name);
    return c ? *c : none;
  };
  const auto& ids = column("Id");
  const auto& types = column("Type");
  const auto& flags = column("Flags");
  auto at = [](const std::vector<Value>& list, std::size_t i, const char* what) -> const Value& {
    if (i >= list.size())
      throw FormatError(std::string("catalog row ") + std::to_string(i) + " has no " + what);
    return list[i];
  };
  auto page_of = [&](std::size_t i) -> std::int64_t {
    const auto* id = std::get_if<std::int64_t>(&at(ids, i, "Id"));
    return id ? *id : 0;
  };
  for (std::size_t i = 0; i < names->size(); ++i) {
    const auto* name = std::get_if<std::string>(&(*names)[i]);
    if (name && *name == CATALOG_NAME) enter_catalog(*name, page_of(i));
    const auto* type = std::get_if<std::int64_t>(&at(types, i, "Type"));
    if (!type || *type != 1) continue;
    const auto* flag = std::get_if<std::int64_t>(&at(flags, i, "Flags"));
    bool system = flag && std::find(SYSTEM_TABLE_FLAGS.begin(), SYSTEM_TABLE_FLAGS.end(), *flag) !=
                              SYSTEM_TABLE_FLAGS.end();
    if (system) {
      log().debug("Not parsing system table - {}", name ? *name : std::string());
      continue;
    }
    std::int64_t page = page_of(i);
    if (name) enter_catalog(*name, page);
  }
}

std::vector<std::string> Jetcask::table_names() const {
  std::vector<std::string> names;
  for (const auto& [name, page] : catalog_)
    if (name != CATALOG_NAME) names.push_back(name);
  return names;
}

std::optional<AccessTable> Jetcask::get_table(const std::string& table_name) const {
  auto found = catalog_index_.find(table_name);
  std::int64_t page = found == catalog_index_.end() ? 0 : catalog_[found->second].second;
  if (page == 0) {
    log().error("Could not find table {} in DataBase", table_name);
    return std::nullopt;
  }
  std::size_t offset =
      page < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(page) * page_size_;
  TableObj obj;
  if (auto it = tables_with_data_.find(offset); it != tables_with_data_.end()) {
    obj = it->second;
  } else if (auto def = table_defs_.find(offset); def != table_defs_.end()) {
    obj.value = def->second;
    obj.offset = offset;
    log().info("Table {} has no data", table_name);
  } else {
    log().error("Could not find table {} offset {}", table_name,
                page * static_cast<std::int64_t>(page_size_));
    return std::nullopt;
  }
  const ColumnProperties* props = nullptr;
  if (table_name != CATALOG_NAME) {
    auto it = extra_props_.find(table_name);
    if (it != extra_props_.end()) props = &it->second;
  }
  return AccessTable(std::move(obj), version_, page_size_, data_pages_, table_defs_, props);
}

Table Jetcask::parse_table(const std::string& table_name) const {
  std::optional<AccessTable> table = get_table(table_name);
  if (!table) throw FormatError("Could not find table " + table_name + " in DataBase");
  return table->parse();
}

void Jetcask::print_database() const {
  for (const auto& [name, page] : catalog_) {
    Table t = parse_table(name);
    std::cout << name << "\n";
    for (const auto& [column, values] : t.columns()) std::cout << column << "\t";
    std::cout << "\n";
    for (std::size_t row = 0; row < t.row_count(); ++row) {
      for (const auto& [column, values] : t.columns()) {
        if (row < values.size()) {
          std::visit(
              [](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                  std::cout << "None";
                else if constexpr (std::is_same_v<T, ByteString>)
                  std::cout << utils::escape_bytes(v);
                else
                  std::cout << v;
              },
              values[row]);
        }
        std::cout << "\t";
      }
      std::cout << "\n";
    }
    std::cout << "\n";
  }
}

// ---------------------------------------------------------------------------
// Property blobs

namespace {

struct PropertyEntry {
  std::uint8_t type = 0;
  std::uint16_t name_index = 0;
  Bytes actual_data;
};

struct Chunk {
  std::uint16_t chunk_type = 0;
  std::vector<std::string> names;      // names chunk
  std::string column_name;             // value block
  std::vector<PropertyEntry> entries;  // value block
};

std::string lvprop_name(Reader& r) {
  std::uint16_t n = r.u16();
  std::string s = decode_utf16le_strict(r.bytes(n));
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// One chunk's data, or nothing when it does not decode.
std::optional<Chunk> decode_chunk(std::uint16_t type, Bytes data) {
  Chunk chunk;
  chunk.chunk_type = type;
  Reader r(data);
  if (type == 0x80) {
    while (r.remaining() > 0) {
      Reader attempt = r;
      try {
        chunk.names.push_back(lvprop_name(attempt));
      } catch (const FormatError&) {
        break;
      }
      r = attempt;
    }
    return chunk;
  }
  if (type != 0 && type != 1) return std::nullopt;
  try {
    r.u32();
    chunk.column_name = lvprop_name(r);
  } catch (const FormatError&) {
    return std::nullopt;
  }
  while (r.remaining() > 0) {
    Reader attempt = r;
    try {
      PropertyEntry e;
      attempt.u16();
      attempt.u8();
      e.type = attempt.u8();
      e.name_index = attempt.u16();
      e.actual_data = attempt.bytes(attempt.u16());
      chunk.entries.push_back(e);
    } catch (const FormatError&) {
      break;
    }
    r = attempt;
  }
  return chunk;
}

}  // namespace

std::optional<ColumnProperties> parse_lvprop(Bytes blob, int version) {
  if (blob.size() < 4) return std::nullopt;
  std::vector<Chunk> chunks;
  Reader r(blob, 4);
  while (r.remaining() >= 6) {
    Reader attempt = r;
    std::uint32_t length = attempt.u32();
    std::uint16_t type = attempt.u16();
    if (length < 6 || length > r.remaining()) break;
    std::optional<Chunk> chunk = decode_chunk(type, attempt.bytes(length - 6));
    if (!chunk) break;
    chunks.push_back(std::move(*chunk));
    r = attempt;
  }
  if (chunks.empty()) return std::nullopt;
  if (chunks[0].chunk_type != 0x80)
    throw FormatError("property blob does not begin with its names");
  const std::vector<std::string>& names = chunks[0].names;
  ColumnProperties result;
  for (const Chunk& chunk : chunks) {
    if (chunk.chunk_type != 1) continue;
    if (chunk.column_name.empty()) {
      log().error("Error while parsing MSysObjects table chunk.");
      continue;
    }
    Properties props;
    for (const PropertyEntry& e : chunk.entries) {
      Value v = utils::parse_type(e.type, e.actual_data, std::nullopt, version);
      if (e.name_index >= names.size()) {
        log().error("Error while parsing MSysObjects table chunk.");
        continue;
      }
      props.insert_or_assign(names[e.name_index], std::move(v));
    }
    result.insert_or_assign(chunk.column_name, std::move(props));
  }
  return result;
}

std::map<std::string, ColumnProperties> parse_msys_table(const Jetcask& db) {
  std::map<std::string, ColumnProperties> result;
  Table table = db.parse_table(CATALOG_NAME);
  const std::vector<Value>* names = table.find("Name");
  const std::vector<Value>* blobs = table.find("LvProp");
  if (!names || !blobs) return result;
  std::size_t n = std::min(names->size(), blobs->size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto* blob = std::get_if<ByteString>(&(*blobs)[i]);
    if (!blob || blob->empty()) continue;
    std::optional<ColumnProperties> props = parse_lvprop(*blob, db.version());
    const auto* name = std::get_if<std::string>(&(*names)[i]);
    if (!name) continue;
    result.insert_or_assign(*name, props ? std::move(*props) : ColumnProperties{});
  }
  return result;
}

}  // namespace jetcask
