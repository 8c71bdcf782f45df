/*
 * Reads the tables of a paged database file held in memory and reports what it has to leave out.
 * Jetcask first decodes the file header to get the format version and page size. It then sorts the
 * pages by kind and links each data page to the table definition that owns it, as far as that
 * table's usage map lists the page. Next it reads the catalog table at page 2 for table names and
 * pages, finds listed pages that cannot hold the table's rows, and parses the catalog's
 * column-property blobs. AccessTable decodes one table definition into columns and scans its
 * linked pages, handing each row to a ValueSink and each loss to a Reporter as a Damage.
 * DamageSummary and DamageTally total those losses. An AccessTable keeps pointers to its Jetcask's
 * page maps, so it must not outlive the Jetcask.
 */
#include "jetcask/jetcask.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "jetcask/utils.h"

namespace jetcask {

std::shared_ptr<spdlog::logger> named_logger(const std::string& name);

namespace {

// The logger is fetched once into a function-local static; every later call just dereferences it.
// logger(), below, caches the "jetcask" logger the same way.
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

// Catalog Flags bits that mark a system object (MSysObjects, MSysACEs, the
// navigation pane's and attachment tables, ...), whatever its name.
constexpr std::uint32_t SYSTEM_OBJECT_FLAGS = 0x80000002u;
// Names the catalog's own AccessTable. It is entered in the catalog whatever its flags, left out
// of table_names(), and given no column properties.
constexpr const char* CATALOG_NAME = "MSysObjects";

// Decodes the first four bytes of `b` with Reader.
std::uint32_t u32_at(Bytes b) { return Reader(b).u32(); }

// Bit n sits in byte n / 8, counted from the lowest bit: n = 10 reads bit 2 of byte 1. The callers
// first check that n is below the row's column count, and the mask holds (count + 7) / 8 bytes.
bool mask_bit(Bytes mask, std::size_t n) {
  return (std::to_integer<unsigned>(mask[n / 8]) >> (n % 8)) & 1;
}

// Builds a Table from scanned rows; a table without rows keeps its columns.
class TableSink : public ValueSink {
 public:
  // Columns are added before any row arrives, and in the order of `names`. So column i of the
  // table is slot i of every row.
  TableSink(Table& table, const std::vector<std::string>& names) : table_(table) {
    for (const auto& name : names) table_.add_column(name);
  }
  // Each view is turned into an owned Value here. The views point into buffers that the scan
  // reuses for the next row.
  void row(std::span<const ValueView> values) override {
    for (std::size_t i = 0; i < values.size(); ++i) table_.at(i).push_back(to_value(values[i]));
  }

 private:
  Table& table_;
};

// "page 12, record 3" for a record pointer.
std::string record_place(std::uint32_t pointer) {
  // Pointer 0x0C03 gives "page 12, record 3".
  return "page " + std::to_string(pointer >> 8) + ", record " + std::to_string(pointer & 0xFF);
}

// The bytes of the record that `pointer` names (page number << 8 | slot), or
// nothing after a warning, with the reason in `why` when given. A page header
// that does not decode is thrown as UndecodableHeader.
std::optional<Bytes> record_at(const PageMap& data_pages, std::size_t page_size, int version,
                               std::uint32_t pointer, std::string* why = nullptr) {
  // The low byte is the slot, and the upper 24 bits are the page number. Pointer 0x0C03 with
  // 4096-byte pages gives slot 3 at offset 49152, the map's key for page 12.
  std::size_t slot = pointer & 0xFF;
  std::size_t offset = std::size_t{pointer >> 8} * page_size;
  auto it = data_pages.find(offset);
  if (it == data_pages.end()) {
    log().warn("Could not find overflow record data page overflow pointer: {}", pointer);
    if (why) *why = record_place(pointer) + " is no data page";
    return std::nullopt;
  }
  Bytes page = it->second;
  DataPageHeader header;
  try {
    header = parse_data_page_header(page, version);
  } catch (const FormatError& e) {
    throw UndecodableHeader(e.what());
  }
  // The page holds only record_count offset entries, so a higher slot names nothing.
  if (slot >= header.record_count) {
    log().warn("Failed parsing overflow record offset");
    if (why)
      *why = record_place(pointer) + " is missing (the page holds " +
             std::to_string(header.record_count) + ")";
    return std::nullopt;
  }
  std::size_t entry = header.record_offset(slot);
  std::size_t start = entry;
  // With the 0x8000 flag, the entry's offset is in its low 12 bits. Without it, the raw entry is
  // used as the offset and only a debug line notes this.
  if (entry & 0x8000) {
    start = entry & 0x0FFF;
  } else {
    log().debug("Overflow record flag is not present {}", start);
  }
  // A record ends where the record of the slot before it begins, so slot 0 runs to the page end. A
  // previous entry with either top flag is masked to 12 bits, and a masked 0 keeps the page end.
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

// Calls `page` with the number of every page whose bit is set in `bitmap`,
// bit i standing for page `first` + i.
template <class F>
void for_each_mapped_page(Bytes bitmap, std::size_t first, F page) {
  // Each byte stands for eight pages, lowest bit first, so first = 100 and bitmap byte 1 = 0x05
  // call `page` with 108 and 110. The inner loop stops once no set bit is left.
  for (std::size_t i = 0; i < bitmap.size(); ++i) {
    unsigned bits = std::to_integer<unsigned>(bitmap[i]);
    for (unsigned b = 0; bits != 0; ++b, bits >>= 1)
      if (bits & 1) page(first + 8 * i + b);
  }
}

// The pages that a table's usage map lists. The map is either inline (type 0:
// first page number, then a bitmap) or a list of bitmap pages (type 1: page
// numbers, each page covering the next (page size - 4) * 8 pages).
std::set<std::size_t> usage_map_pages(Bytes record, const PageMap& all_pages,
                                      std::size_t page_size) {
  Reader r(record);
  std::uint8_t type = r.u8();
  std::set<std::size_t> pages;
  auto add = [&](std::size_t page) { pages.insert(page); };
  // Type 0: a four-byte first page number follows the type byte, and the rest of the record is the
  // bitmap.
  if (type == 0) {
    std::size_t first = r.u32();
    for_each_mapped_page(slice_from(record, r.position()), first, add);
    return pages;
  }
  if (type != 1) throw FormatError("usage map of unknown type " + std::to_string(type));
  // With 4096-byte pages each map page covers 4092 * 8 = 32736 pages, so the third entry (j = 2)
  // starts at page 65472.
  const std::size_t per_map_page = (page_size - 4) * 8;
  for (std::size_t j = 0; r.remaining() >= 4; ++j) {
    std::uint32_t map_page = r.u32();
    // A zero entry still advances j, so the later map pages keep their own ranges.
    if (map_page == 0) continue;
    auto it = all_pages.find(std::size_t{map_page} * page_size);
    // A map page must exist, hold at least its 4-byte header and begin with byte 0x05. Its bitmap
    // starts after that header.
    if (it == all_pages.end() || it->second.size() < 4 || it->second[0] != std::byte{0x05})
      throw FormatError("usage map names page " + std::to_string(map_page) +
                        " that is no usage-map page");
    for_each_mapped_page(slice_from(it->second, 4), j * per_map_page, add);
  }
  return pages;
}

}  // namespace

// The shared logger is created on the first call; as a function-local static it is set up only
// once.
std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> l = named_logger("jetcask");
  return l;
}

// ---------------------------------------------------------------------------
// Damage

std::string loss_name(Loss what, std::size_t count) {
  std::string name;
  switch (what) {
    case Loss::row:
      name = "row";
      break;
    case Loss::value:
      name = "value";
      break;
    case Loss::long_value:
      name = "long value";
      break;
    // Returns at once, because the plural is "properties" and not "propertys".
    case Loss::property:
      name = count == 1 ? "property" : "properties";
      return name;
    case Loss::page:
      name = "page";
      break;
  }
  // Any count other than 1, zero included, takes the plural: (row, 0) gives "rows" and
  // (long_value, 2) gives "long values".
  if (count != 1) name += 's';
  return name;
}

// Values and long values share one counter. first_reason takes the first non-empty reason, since
// an empty one leaves the field open for a later damage.
void DamageSummary::add(const Damage& d) {
  switch (d.what) {
    case Loss::row:
      rows += d.count;
      break;
    case Loss::value:
    case Loss::long_value:
      values += d.count;
      break;
    case Loss::property:
      properties += d.count;
      break;
    case Loss::page:
      pages += d.count;
      break;
  }
  if (first_reason.empty()) first_reason = d.reason;
}

// Adds another summary's counts. The other's first reason is taken only when this summary has none
// yet.
void DamageSummary::add(const DamageSummary& other) {
  rows += other.rows;
  values += other.values;
  properties += other.properties;
  pages += other.pages;
  if (first_reason.empty()) first_reason = other.first_reason;
}

// Only non-zero counts appear, in the order rows, values, properties, pages. rows = 2 and pages =
// 1 give "2 rows, 1 page left out", and all zeros give an empty string.
std::string DamageSummary::counts() const {
  std::string text;
  auto part = [&](std::size_t n, Loss what) {
    if (n == 0) return;
    if (!text.empty()) text += ", ";
    text += std::to_string(n) + " " + loss_name(what, n);
  };
  part(rows, Loss::row);
  part(values, Loss::value);
  part(properties, Loss::property);
  part(pages, Loss::page);
  return text.empty() ? text : text + " left out";
}

// The linear search keeps tables in the order of their first damage, with one entry per table
// name.
void DamageTally::damage(const std::string& table, const Damage& d) {
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [&](const auto& entry) { return entry.first == table; });
  if (it == tables_.end()) {
    tables_.emplace_back(table, DamageSummary{});
    it = tables_.end() - 1;
  }
  it->second.add(d);
}

// A table that was never reported gets an all-zero summary with no reason.
DamageSummary DamageTally::of(const std::string& table) const {
  for (const auto& [name, summary] : tables_)
    if (name == table) return summary;
  return {};
}

// ---------------------------------------------------------------------------
// AccessTable

AccessTable::AccessTable(TableObj table, int version, std::size_t page_size,
                         const PageMap& data_pages, const PageMap& table_defs,
                         const ColumnProperties* props, std::string name)
    : table_(std::move(table)),
      version_(version),
      page_size_(page_size),
      data_pages_(&data_pages),
      table_defs_(&table_defs),
      props_(props),
      name_(std::move(name)) {
  // Rows and long values of genuine files never overlap, so everything a
  // scan reads fits in the data pages; more means slots overlap on purpose.
  budget_ = 2 * data_pages.size() * page_size + (1u << 20);
  // When Jetcask could not read the usage map, the table fails as a whole rather than reading as
  // empty. With 10 data pages of 4096 bytes, the budget above is 81920 + 1048576 bytes.
  if (!table_.usage_error.empty())
    throw FormatError("the table's usage map cannot be read: " + table_.usage_error);
  // Fills columns_, names_, fixed_ and variable_, and throws FormatError for a definition that
  // does not decode.
  get_table_columns();
}

// Follows the next-page links of the definition pages and appends each page's body after
// TDEF_HEADER_END to `storage`. `seen` starts with the table's own page, so a chain that comes
// back to any page already read throws instead of looping.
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
  // The result is a view of `storage`, so the caller must keep `storage` alive and unchanged while
  // it is used.
  return storage;
}

void AccessTable::get_table_columns() {
  try {
    head_ = parse_table_head(table_.value, version_);
    Bytes first = slice_from(table_.value, head_.tdef_header_end);
    std::vector<std::byte> storage;
    Bytes body = first;
    // Only a definition that goes on to further pages is copied; otherwise the body stays a view
    // of the file.
    if (head_.tdef_header.next_page_ptr != 0) {
      storage.assign(first.begin(), first.end());
      body = merge_table_data(head_.tdef_header.next_page_ptr, storage);
    }
    // Only the TableData part of head_ is overwritten, so the header fields parsed above stay in
    // place.
    static_cast<TableData&>(head_) = parse_table_data(
        body, head_.index_count, head_.real_index_count, head_.column_count, version_);
  } catch (const FormatError&) {
    // The raw definition is logged, and the error is rethrown unchanged.
    log().error("Failed to parse table header {}", utils::escape_bytes(table_.value));
    throw;
  }

  const auto& records = head_.column;
  if (records.empty()) throw FormatError("table definition has no columns");
  // Keys are column indexes minus the smallest one: indexes 5, 6, 7 give keys 0, 1, 2. When keys
  // would repeat (5, 5, 6 give only two distinct values for three records), by_id switches every
  // key to the column id.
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
    // Properties are looked up by column name in the catalog's property blob for this table.
    if (props_) {
      auto it = props_->find(c.name);
      if (it != props_->end()) c.extra_props = &it->second;
    }
    // A later record with the same key replaces the earlier one in its place, so columns_ holds
    // one Column per key.
    auto same = std::find_if(columns_.begin(), columns_.end(),
                             [&](const Column& o) { return o.key == c.key; });
    if (same != columns_.end())
      *same = std::move(c);
    else
      columns_.push_back(std::move(c));
  }
  // Rows hand out their values fixed-length columns first, then variable-length
  // ones in key order; a name's slot is its place in that order.
  std::vector<Column*> order;
  // Fixed-length columns keep their columns_ order. Only the variable-length ones are sorted,
  // stably, by key.
  for (auto& c : columns_)
    if (c.record.fixed_length()) order.push_back(&c);
  auto first_variable = static_cast<std::ptrdiff_t>(order.size());
  for (auto& c : columns_)
    if (!c.record.fixed_length()) order.push_back(&c);
  std::stable_sort(order.begin() + first_variable, order.end(),
                   [](const Column* a, const Column* b) { return a->key < b->key; });
  // Columns that share a name share the first slot given to that name, so names_ and row_ hold one
  // entry per distinct name.
  for (Column* c : order) {
    auto it = std::find(names_.begin(), names_.end(), c->name);
    c->slot = static_cast<std::size_t>(it - names_.begin());
    if (it == names_.end()) names_.push_back(c->name);
  }
  fixed_.assign(order.begin(), order.begin() + first_variable);
  variable_.assign(order.begin() + first_variable, order.end());
  row_.resize(names_.size());

  // Nothing reads the primary key, but its index records are checked all the
  // same: a definition whose indexes point nowhere is not trusted.
  for (const auto& index : head_.all_indexes) {
    // Every index must name an existing detail record, or the whole table definition is rejected.
    if (index.idx_col_num >= head_.real_index_2.size())
      throw FormatError("index names detail record " + std::to_string(index.idx_col_num) +
                        " that does not exist");
    // Only indexes of type 1 have their columns checked, and a column number the table lacks is
    // only logged.
    if (index.idx_type != 1) continue;
    // Index entries name columns by their column number, which keeps its
    // value when earlier columns are deleted.
    for (const auto& entry : head_.real_index_2[index.idx_col_num].unk_struct) {
      // Entries marked EMPTY_INDEX_COLUMN name no column and are passed over.
      if (entry.col_id == EMPTY_INDEX_COLUMN) continue;
      const bool known = std::any_of(columns_.begin(), columns_.end(), [&](const Column& c) {
        return c.record.column_id == entry.col_id;
      });
      if (!known)
        log().warn("Primary key names column number {} that the table does not have", entry.col_id);
    }
  }
  // Records merged by shared keys can leave fewer columns than the header states, so the mismatch
  // is only logged.
  if (columns_.size() != head_.column_count)
    log().debug("expected {} columns got {}", head_.column_count, columns_.size());
}

// Collects every row of the scan into a Table, whose columns follow names_.
Table AccessTable::parse(Reporter* reporter) {
  Table table;
  TableSink sink(table, names_);
  scan(sink, reporter);
  return table;
}

// Resets the byte count for this scan. The Reset guard clears reporter_ even when the scan throws,
// so a later call never reports to a reporter from an earlier scan. Pages are read in linked_pages
// order.
void AccessTable::scan(ValueSink& sink, Reporter* reporter) {
  spent_ = spent_by_others_ = 0;
  reporter_ = reporter;
  struct Reset {
    Reporter*& r;
    ~Reset() { r = nullptr; }
  } reset{reporter_};
  for (Bytes page : table_.linked_pages) scan_page(page, sink);
}

// Scans linked pages [first, end), with end clamped to the page count. Callers running parts at
// once share `spent`, so the overlap budget covers all parts together. Each part mutates this
// object's row buffers and counters, so parts running at once need separate AccessTable objects.
void AccessTable::scan_part(ValueSink& sink, Reporter* reporter, std::size_t first, std::size_t end,
                            std::atomic<std::size_t>& spent) {
  spent_ = spent_shared_ = spent_by_others_ = 0;
  reporter_ = reporter;
  shared_spent_ = &spent;
  struct Reset {
    AccessTable& t;
    ~Reset() {
      t.reporter_ = nullptr;
      t.shared_spent_ = nullptr;
    }
  } reset{*this};
  end = std::min(end, table_.linked_pages.size());
  for (std::size_t i = first; i < end; ++i) {
    scan_page(table_.linked_pages[i], sink);
    // Settled once a page: a shared count touched per row would be passed
    // between the threads' caches all the time.
    const std::size_t fresh = spent_ - spent_shared_;
    // Say spent_ = 300, spent_shared_ = 100 and the shared total was 1000. Then fresh = 200, the
    // total becomes 1200, and spent_by_others_ = 1200 - 300 = 900, the other parts' bytes as of
    // this settle.
    spent_by_others_ = spent.fetch_add(fresh) + fresh - spent_;
    spent_shared_ = spent_;
  }
}

// The file's start is the first data page's pointer minus that page's offset, and the page's
// distance from it, divided by the page size, is its number. This needs a non-empty data_pages_,
// which holds for any scanned page, since scanned pages come from it.
std::size_t AccessTable::page_number(Bytes page) const {
  // Every page is a view of the one file buffer, which the first data page
  // places.
  const auto& [offset, first] = *data_pages_->begin();
  return static_cast<std::size_t>(page.data() - (first.data() - offset)) / page_size_;
}

// Does nothing without a reporter. The reason is prefixed with page_ and slot_, which scan_page
// sets, giving for example "page 7, row 2: column Name: ...".
void AccessTable::report(Loss what, std::size_t count, const std::string& reason) {
  if (!reporter_) return;
  Damage d;
  d.what = what;
  d.count = count;
  d.reason = "page " + std::to_string(page_) + ", row " + std::to_string(slot_) + ": " + reason;
  d.page = page_;
  d.row = slot_;
  reporter_->damage(name_, d);
}

void AccessTable::report_value(const Column& column, Loss what, const std::string& reason) {
  report(what, 1, "column " + column.name + ": " + reason);
}

// Once this part's bytes plus the other parts' settled bytes exceed the budget, the whole scan
// ends with FormatError, not just the current row.
void AccessTable::spend(std::size_t n) {
  spent_ += n;
  if (spent_ + spent_by_others_ > budget_)
    throw FormatError("rows of the table overlap beyond its data pages");
}

// `boundary` holds the start of the previous slot's record, which is where the next record ends.
void AccessTable::scan_page(Bytes page, ValueSink& sink) {
  DataPageHeader header = parse_data_page_header(page, version_);
  page_ = page_number(page);
  std::size_t boundary = 0;  // 0: none yet, or the end of the page
  for (std::size_t slot = 0; slot < header.record_count; ++slot) {
    slot_ = slot;
    std::uint16_t entry = header.record_offset(slot);
    // Entries with 0x8000 yield no row and no report, but their masked offset still ends the next
    // slot's record.
    if (entry & 0x8000) {
      boundary = entry & 0x0FFF;
    } else if (entry & 0x4000) {
      std::size_t at = entry & 0x0FFF;
      boundary = at;
      Bytes pointer = slice(page, at, at + 4);
      if (pointer.size() < 4) throw FormatError("overflow pointer cut short by the page end");
      std::string why;
      std::uint32_t target = u32_at(pointer);
      std::optional<Bytes> row;
      try {
        // A missing page or slot comes back empty with its reason in `why`. An undecodable target
        // header is caught below and becomes the reason instead.
        row = record_at(*data_pages_, page_size_, version_, target, &why);
      } catch (const UndecodableHeader& e) {
        why = record_place(target) + ": " + e.what();
      }
      if (!row)
        report(Loss::row, 1, "moved row at " + why);
      else if (row->empty())
        report(Loss::row, 1, "moved row at " + record_place(target) + " is empty");
      else
        parse_row(*row, sink);
    } else {
      // With 4096-byte pages and entries 4000 then 3800, slot 0 reads bytes 4000 to 4096 and slot
      // 1 reads bytes 3800 to 4000.
      Bytes row = boundary == 0 ? slice_from(page, entry) : slice(page, entry, boundary);
      if (row.empty()) {
        // An empty row means either that its offset lies past the page or that it does not come
        // before the previous record's start.
        if (entry >= page.size())
          report(Loss::row, 1,
                 "offset " + std::to_string(entry) + " outside the page of " +
                     std::to_string(page.size()) + " bytes");
        else
          report(Loss::row, 1,
                 "offset " + std::to_string(entry) + " at or after the row's end " +
                     std::to_string(boundary));
      } else {
        parse_row(row, sink);
      }
      boundary = entry;
    }
  }
}

void AccessTable::parse_row(Bytes row, ValueSink& sink) {
  // Every row's size counts toward the budget before anything is decoded, so overlapping slots
  // that repeat the same bytes still run out.
  spend(row.size());
  // A row holds as many columns as its table had when it was written; its
  // null mask is sized by that count, and later columns are null in it.
  std::size_t width = version_specific<std::size_t>(version_, 1, 2);
  // The count is one byte in Jet 3 and two bytes otherwise. A count of 12 columns gives n = 2 mask
  // bytes at the end of the row.
  std::size_t row_columns = 0;  // too short for its count: left out below
  if (row.size() >= width) row_columns = version_ == 3 ? Reader(row).u8() : Reader(row).u16();
  std::size_t n = (row_columns + 7) / 8;
  // n == 0 covers both a row too short for its count and a count of 0. n >= row.size() covers a
  // mask that would leave no bytes for values.
  if (n == 0 || n >= row.size()) {
    log().error("Failed to parse null table column count {}", row_columns);
    if (row.size() < width)
      report(Loss::row, 1,
             "row of " + std::to_string(row.size()) + " bytes too short for its column count");
    else if (row_columns == 0)
      report(Loss::row, 1, "column count 0");
    else
      report(Loss::row, 1,
             "column count " + std::to_string(row_columns) + " does not fit the row of " +
                 std::to_string(row.size()) + " bytes");
    return;
  }
  // The null mask is the row's last n bytes, and fixed-column offsets are counted from just after
  // the count field.
  Bytes mask = row.last(n);
  Bytes area = row.subspan(width);
  // begin_row carries the page and slot of the row's own offset entry. For a moved row that is the
  // slot holding the pointer, not the target record.
  sink.begin_row(page_, slot_);
  // Values decoded into text_ are only noted in written_ and turned into views after the last
  // column, because appending can move text_'s bytes.
  std::fill(row_.begin(), row_.end(), ValueView{});
  text_.clear();
  written_.clear();
  for (const Column* c : fixed_) {
    std::size_t from = text_.size();
    // An empty result leaves the slot as the null view set by the fill above.
    std::optional<ValueView> v = parse_fixed_length_data(area, *c, mask, row_columns);
    if (v) put(*c, *v, from);
  }
  if (!variable_.empty()) {
    std::optional<RowMetadata> meta = parse_dynamic_length_records_metadata(row, n);
    if (meta) {
      parse_dynamic_length_data(row, *meta, mask, row_columns);
    } else {
      // When the offsets do not decode, only the variable columns the row holds and marks present
      // are counted as lost.
      std::size_t lost = 0;
      for (const Column* c : variable_)
        if (c->record.column_id < row_columns && mask_bit(mask, c->record.column_id)) ++lost;
      if (lost != 0) report(Loss::value, lost, "variable-length offsets do not decode");
    }
  }
  // The buffer holds its final bytes now.
  for (const Written& w : written_) {
    if (w.bytes)
      row_[w.slot] = Bytes(reinterpret_cast<const std::byte*>(text_.data()) + w.from, w.size);
    else
      row_[w.slot] = std::string_view(text_).substr(w.from, w.size);
  }
  // Every column gets exactly one value per row, so values never move to
  // another row whatever a damaged row holds.
  sink.row(row_);
}

// There are three cases. A value appended to text_ (for example from 10, size 5) becomes a pending
// Written entry with a null placeholder. An empty text is replaced by a literal. Anything else,
// such as a view into the file or a number, is stored as it is.
void AccessTable::put(const Column& column, ValueView v, std::size_t written_from) {
  // A value written to the buffer is exactly what was appended since
  // `written_from`; it is viewed when the row is complete.
  if (text_.size() != written_from) {
    written_.push_back(
        {column.slot, written_from, text_.size() - written_from, std::holds_alternative<Bytes>(v)});
    row_[column.slot] = ValueView{};
  } else if (const auto* text = std::get_if<std::string_view>(&v); text && text->empty()) {
    row_[column.slot] = std::string_view("");  // nothing that could dangle
  } else {
    row_[column.slot] = v;
  }
}

std::optional<ValueView> AccessTable::parse_fixed_length_data(Bytes area, const Column& column,
                                                              Bytes mask, std::size_t row_columns) {
  const ColumnRecord& r = column.record;
  // A column id at or past the row's count means the row has no null-mask bit for it, so the value
  // is null.
  if (r.column_id >= row_columns) return ValueView{};  // added after the row was written
  bool present = mask_bit(mask, r.column_id);
  // A boolean has no bytes: its null-mask bit is the value itself.
  if (r.type == utils::TYPE_BOOLEAN) return ValueView{present};
  if (r.fixed_offset > area.size()) {
    log().error("Column offset is bigger than the length of the record {}", r.fixed_offset);
    // The offset is reported only for a value the mask marks as present, since an absent one loses
    // nothing. The slot stays null either way.
    if (present)
      report_value(column, Loss::value,
                   "offset " + std::to_string(r.fixed_offset) + " beyond the row's " +
                       std::to_string(area.size()) + " bytes");
    return std::nullopt;
  }
  Bytes bytes = area.subspan(r.fixed_offset);
  // An absent value is not decoded: it could only be written to the buffer
  // to be dropped. Its bytes are still checked, as they always were.
  if (!present) {
    // Absent 17-byte numerics are skipped outright. Other absent values are decoded, and text_ is
    // cut back so that later values' buffer offsets stay where they were.
    if (r.type == utils::TYPE_96_bit_17_BYTES && bytes.size() >= 17) return ValueView{};
    std::size_t from = text_.size();
    if ((r.type == utils::TYPE_TEXT || r.type == utils::TYPE_BINARY) && r.length != 0)
      bytes = slice(bytes, 0, r.length);
    utils::decode_value(r.type, bytes, std::nullopt, version_, nullptr, text_);
    text_.resize(from);
    return ValueView{};
  }
  ValueView v;
  if (r.type == utils::TYPE_96_bit_17_BYTES && bytes.size() >= 17) {
    std::size_t from = text_.size();
    // A column without a scale is formatted with scale 6.
    utils::append_numeric(text_, bytes.first(17), r.scale.value_or(6));
    v = std::string_view(text_).substr(from);
  } else {
    // Text and binary values stop at the column's length; the rest of the
    // row belongs to other columns.
    if ((r.type == utils::TYPE_TEXT || r.type == utils::TYPE_BINARY) && r.length != 0)
      bytes = slice(bytes, 0, r.length);
    // An empty property map is passed as no properties at all.
    const Properties* props =
        column.extra_props && !column.extra_props->empty() ? column.extra_props : nullptr;
    v = utils::decode_value(r.type, bytes, std::nullopt, version_, props, text_);
  }
  return v;
}

std::optional<RowMetadata> AccessTable::parse_dynamic_length_records_metadata(Bytes row,
                                                                              std::size_t n) {
  // The offsets are read from the row without its trailing null mask.
  Bytes body = row.first(row.size() - n);
  if (version_ != 3) return parse_relative_object_metadata_struct(body, 0, version_);

  // A Jet 3 row keeps one-byte offsets and, before its variable-column
  // count, one jump-table byte for each 256 bytes of the row. An entry counts
  // only for a 256-byte boundary that the values reach: the last one is left
  // unused when the offset table itself starts before its boundary.
  std::size_t jumps = (row.size() - 1) / 256;
  RowMetadata meta;
  try {
    meta = parse_relative_object_metadata_struct(body, jumps, version_);
  } catch (const FormatError&) {
    log().error("Failed parsing record");
    return std::nullopt;
  }
  // Take a 600-byte row with a 2-byte mask, 2 jumps and 4 offsets: 598 - 2 - 2 - 4 = 590, at or
  // past 512, so both jumps count. A start of 500 would drop the last one.
  std::size_t offsets_start = body.size() - 2 - jumps - meta.offset_count;
  if (jumps > 0 && offsets_start < 256 * jumps) meta.jump_count = jumps - 1;
  return meta;
}

namespace {

// Where variable-length entry `i` of a row begins (entry `offset_count` is
// the end of the last value). In Jet 3 each jump entry at or below `i` adds
// 256 to the one-byte offset.
std::size_t value_position(const RowMetadata& meta, std::size_t i) {
  // Entry offset_count reads var_len_count as the end of the last value. With offsets 10 and 40
  // and one jump entry of 1, entry 0 is at 10 and entry 1 at 296.
  std::size_t position = i < meta.offset_count ? meta.offset(i) : meta.var_len_count;
  for (std::size_t k = 0; k < meta.jump_count; ++k)
    if (meta.jump(k) <= i) position += 256;
  return position;
}

}  // namespace

void AccessTable::parse_dynamic_length_data(Bytes row, const RowMetadata& meta, Bytes mask,
                                            std::size_t row_columns) {
  for (const Column* each : variable_) {
    const Column& column = *each;
    const ColumnRecord& r = column.record;
    // Offsets are numbered by the column's variable-column number, which
    // keeps its place when earlier columns are deleted. A column that the
    // row does not hold was added after it was written and is null in it.
    std::size_t i = r.variable_column_number;
    // Each skipped column keeps the null view from the start of the row, as does a column whose
    // mask bit is clear.
    if (r.column_id >= row_columns || i >= meta.offset_count || !mask_bit(mask, r.column_id))
      continue;
    std::size_t start = value_position(meta, i);
    std::size_t end = value_position(meta, i + 1);
    // Equal bounds give an empty text, which is kept distinct from null.
    if (start == end) {
      row_[column.slot] = std::string_view("");
      continue;
    }
    if (start > end || end > row.size()) {
      log().warn("Value of column {} lies outside its row ({} to {} of {} bytes)", column.name,
                 start, end, row.size());
      report_value(column, Loss::value,
                   "value at " + std::to_string(start) + " to " + std::to_string(end) +
                       " outside the row of " + std::to_string(row.size()) + " bytes");
      continue;
    }
    Bytes bytes = row.subspan(start, end - start);
    std::size_t from = text_.size();
    ValueView v;
    switch (r.type) {
      case utils::TYPE_MEMO:
      case utils::TYPE_OLE: {
        // OLE values stay raw bytes, and memo values are decoded as text.
        bool raw = r.type == utils::TYPE_OLE;
        try {
          std::optional<ValueView> memo = parse_memo(bytes, raw, column);
          // An empty result means parse_memo has already reported the loss, so the slot stays
          // null.
          if (!memo) continue;  // left out and reported
          v = *memo;
        } catch (const UndecodableHeader& e) {
          log().warn(raw ? "Failed to parse OLE field. Using data as bytes"
                         : "Failed to parse memo field. Using data as bytes");
          report_value(column, Loss::long_value,
                       std::string(e.what()) + "; its " + std::to_string(bytes.size()) +
                           " bytes kept as they are");
          // Anything parse_memo appended before it failed is dropped, and the value becomes the
          // field's own bytes.
          text_.resize(from);
          v = bytes;
        }
        break;
      }
      case utils::TYPE_96_bit_17_BYTES:
        // A variable-length exact numeric must be exactly 17 bytes. Any other size is kept as raw
        // bytes and reported.
        if (bytes.size() != 17) {
          log().warn("Relative numeric field has invalid length {}, expected 17", bytes.size());
          report_value(
              column, Loss::value,
              "exact numeric of " + std::to_string(bytes.size()) + " bytes, not 17; kept as bytes");
          v = bytes;
        } else {
          utils::append_numeric(text_, bytes, r.scale.value_or(6));
          v = std::string_view(text_).substr(from);
        }
        break;
      default:
        // Other types are decoded with the value's length and without column properties.
        v = utils::decode_value(r.type, bytes, bytes.size(), version_, nullptr, text_);
    }
    // put decides from text_'s growth since `from` whether the value must be viewed later.
    put(column, v, from);
  }
}

// A 12-byte header holds a length word and a record pointer, and its last four bytes are not read
// here. The length word's top bits choose the form: inline, one record, or a chain of records.
std::optional<ValueView> AccessTable::parse_memo(Bytes value, bool raw, const Column& column) {
  if (log().should_log(spdlog::level::debug))
    log().debug("Parsing memo field {}", utils::escape_bytes(value));
  if (value.size() < 12) throw UndecodableHeader("long-value header needs 12 bytes");
  Reader header(value);
  std::uint32_t memo_length = header.u32();
  std::uint32_t record_pointer = header.u32();

  Bytes data;
  if (memo_length & 0x80000000u) {
    log().debug("memo data inline");
    // Inline data follows the header, with its length in the low 30 bits. A length longer than the
    // field keeps whatever bytes there are.
    std::size_t n = memo_length & 0x3FFFFFFFu;
    if (value.size() < 12 + n) {
      log().warn("Inline memo field has invalid length using full data");
      data = value.subspan(12);
    } else {
      data = value.subspan(12, n);
    }
  } else if (memo_length & 0x40000000u) {
    log().debug("LVAL type 1");
    std::string why;
    std::optional<Bytes> record =
        record_at(*data_pages_, page_size_, version_, record_pointer, &why);
    if (!record) {
      report_value(column, Loss::long_value, "long value at " + why);
      return std::nullopt;
    }
    data = *record;
  } else {
    log().debug("LVAL type 2");
    // Each record in the chain starts with a four-byte pointer to the next one, and 0 ends the
    // chain. The rest of each record is appended to chain_, which every gathered value of the row
    // reuses.
    chain_.clear();
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t next = record_pointer;
    do {
      // A pointer already visited throws, so a circular chain cannot loop forever.
      if (!seen.insert(next).second)
        throw FormatError("long-value chain returns to record " + std::to_string(next));
      std::string why;
      std::optional<Bytes> record = record_at(*data_pages_, page_size_, version_, next, &why);
      if (record && record->size() < 4) why = record_place(next) + " is too short for a link";
      if (!record || record->size() < 4) {
        report_value(column, Loss::long_value, "long-value chain breaks: " + why);
        return std::nullopt;
      }
      next = u32_at(*record);
      // Each chain record is counted toward the budget as it is read, and the gathered data is
      // counted again below.
      spend(record->size());
      chain_.insert(chain_.end(), record->begin() + 4, record->end());
    } while (next != 0);
    data = chain_;
  }
  spend(data.size());
  // A long value with no bytes becomes null.
  if (data.empty()) return ValueView{};
  if (raw) {
    // Gathered bytes go to the row's buffer: the next long value of the row
    // reuses the gathering.
    if (data.data() != chain_.data()) return data;
    std::size_t from = text_.size();
    text_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Bytes(reinterpret_cast<const std::byte*>(text_.data()) + from, data.size());
  }
  std::size_t from = text_.size();
  std::string_view text = utils::decode_text(data, version_, text_);
  // Text that decode_text returned as a view of chain_ is copied into text_. put rebuilds the view
  // from text_, so the returned view's pointer is never kept.
  if (text_.size() == from && data.data() == chain_.data()) text_.append(text);
  return text;
}

// ---------------------------------------------------------------------------
// Jetcask

Jetcask::Jetcask(const std::filesystem::path& path, Reporter* reporter,
                 const utils::FileBuffer& allocate) {
  // The file's bytes are read with the given allocator, and db_data_ views them for the rest of
  // the parse.
  file_ = utils::read_db_file(path, allocate);
  db_data_ = file_.view();
  build(reporter);
}

// The given bytes are owned by given_, which db_data_ views.
Jetcask::Jetcask(std::vector<std::byte> data, Reporter* reporter)
    : given_(std::move(data)), db_data_(given_) {
  build(reporter);
}

// The order matters. The header sets the version and page size that page sorting needs. The
// catalog at page 2 is read from the linked tables. Stray pages are found for catalog entries, and
// property blobs come from the parsed catalog rows.
void Jetcask::build(Reporter* reporter) {
  parse_file_header();
  utils::Pages pages = utils::categorize_pages(db_data_, page_size_);
  table_defs_ = std::move(pages.table_defs);
  data_pages_ = std::move(pages.data_pages);
  all_pages_ = std::move(pages.all_pages);
  link_tables_to_data();
  const Table catalog = parse_catalog(reporter);
  find_stray_pages();
  report_stray_pages(reporter);
  extra_props_ = parse_msys_table(catalog, catalog_, version_, reporter);
}

// Each stray-page reason becomes its own page Damage for the catalog table that lists the page.
void Jetcask::report_stray_pages(Reporter* reporter) const {
  if (!reporter) return;
  for (const auto& [name, first] : catalog_) {
    // Entries whose page is 0 or negative name no definition page.
    if (first <= 0) continue;
    auto it = stray_pages_.find(static_cast<std::size_t>(first) * page_size_);
    if (it == stray_pages_.end()) continue;
    for (const std::string& reason : it->second) {
      Damage d;
      d.what = Loss::page;
      d.reason = reason;
      reporter->damage(name, d);
    }
  }
}

void Jetcask::parse_file_header() {
  AccessHeader header;
  try {
    header = parse_access_header(db_data_);
  } catch (const FormatError&) {
    // A header that does not decode becomes InvalidHeaderError. Errors later in the parse stay
    // FormatError.
    throw InvalidHeaderError("Failed to parse DB file header. Check it is a valid access database");
  }
  std::uint32_t code = header.jet_version;
  // Listed newer codes take their version number from ALL_VERSIONS and the V4 page size. Any other
  // code is read as version 3, and a code that is not VERSION_3 is logged.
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

const std::set<std::size_t>& Jetcask::usage_map_of(std::size_t owner) {
  // Each table's usage map is read once and cached by its definition offset.
  auto [it, added] = usage_maps_.try_emplace(owner);
  if (added) {
    try {
      TableHead head = parse_table_head(table_defs_.at(owner), version_);
      // The table head names its usage-map record by a record pointer, which record_at resolves in
      // the data pages.
      std::optional<Bytes> record = record_at(data_pages_, page_size_, version_, head.row_page_map);
      if (!record) throw FormatError("usage map record is missing");
      it->second = usage_map_pages(*record, all_pages_, page_size_);
    } catch (...) {
      // A failed read leaves no entry, so a later call throws again rather than returning an empty
      // set.
      usage_maps_.erase(it);
      throw;
    }
  }
  return it->second;
}

void Jetcask::link_tables_to_data() {
  // Pages that name a table as owner but are missing from its usage map were
  // freed by it; their rows are stale and are not the table's.
  for (const auto& [offset, page] : data_pages_) {
    std::optional<DataPageHeader> header;
    try {
      header = parse_data_page_header(page, version_);
    } catch (const FormatError&) {
      log().error("Failed to parse data page {}", utils::escape_bytes(page));
    }
    // A page whose header does not decode may still name its owner: that
    // table's usage map is read all the same, so that the loss of the page
    // is found by find_stray_pages.
    std::uint32_t owner_page = header             ? header->owner
                               : page.size() >= 8 ? u32_at(page.subspan(4))
                                                  : 0;
    std::size_t owner = std::size_t{owner_page} * page_size_;
    auto def = table_defs_.find(owner);
    // Pages whose owner is not a table definition belong to no table.
    if (def == table_defs_.end()) continue;
    auto [it, added] = tables_with_data_.try_emplace(owner);
    if (added) {
      it->second.value = def->second;
      it->second.offset = owner;
    }
    // Once a table's usage map has failed, none of its pages are linked.
    if (!it->second.usage_error.empty()) continue;
    try {
      // A page is linked only when the owner's usage map lists it and its header decodes.
      if (usage_map_of(owner).contains(offset / page_size_) && header)
        it->second.linked_pages.push_back(page);
    } catch (const FormatError& e) {
      // The error is kept and the table's pages are dropped, so the AccessTable constructor throws
      // for this table.
      it->second.usage_error = e.what();
      it->second.linked_pages.clear();
      log().error("Cannot read the usage map of the table at page {}: {}", owner_page, e.what());
    }
  }
}

// Every page that a catalog table's usage map lists but whose rows the table
// cannot have: a data page of another owner or one whose header does not
// decode, a page of another kind, a page past the end of the file. Tables
// that no data page names are looked at too, since all their pages may be
// lost that way.
void Jetcask::find_stray_pages() {
  for (const auto& [name, first] : catalog_) {
    if (first <= 0) continue;
    const std::size_t owner = static_cast<std::size_t>(first) * page_size_;
    auto def = table_defs_.find(owner);
    if (def == table_defs_.end()) continue;
    auto linked = tables_with_data_.find(owner);
    // Tables whose usage map already failed have nothing to check.
    if (linked != tables_with_data_.end() && !linked->second.usage_error.empty()) continue;
    const std::set<std::size_t>* listed = nullptr;
    try {
      listed = &usage_map_of(owner);
    } catch (const FormatError& e) {
      // No data page names this table; reading it fails like any table
      // whose usage map cannot be read, rather than coming out empty.
      TableObj& table = tables_with_data_[owner];
      table.value = def->second;
      table.offset = owner;
      table.usage_error = e.what();
      log().error("Cannot read the usage map of the table at page {}: {}", first, e.what());
      continue;
    }
    // The list is rebuilt on each call and erased when empty, so stray_pages_ only holds tables
    // with stray pages.
    auto& strays = stray_pages_[owner];
    strays.clear();
    for (std::size_t number : *listed) {
      const std::string page = "page " + std::to_string(number);
      auto data = data_pages_.find(number * page_size_);
      if (data == data_pages_.end()) {
        auto any = all_pages_.find(number * page_size_);
        strays.push_back(any == all_pages_.end()
                             ? page +
                                   " is in the table's usage map but lies past the end of "
                                   "the file"
                             : page + " is in the table's usage map but is not a data page");
        continue;
      }
      DataPageHeader header;
      try {
        header = parse_data_page_header(data->second, version_);
      } catch (const FormatError& e) {
        strays.push_back(
            page + " is in the table's usage map but its header does not decode: " + e.what());
        continue;
      }
      // A data page that names another table as its owner is never linked to this one, so its rows
      // are lost to it.
      if (std::size_t{header.owner} * page_size_ != owner)
        strays.push_back(page + " of " + std::to_string(header.record_count) +
                         " records is in the table's usage map but names page " +
                         std::to_string(header.owner) + " as its owner");
    }
    if (strays.empty()) stray_pages_.erase(owner);
  }
}

void Jetcask::enter_catalog(const std::string& name, std::int64_t page) {
  // The first entry for a name fixes its place in catalog_. A later entry with the same name only
  // replaces its page.
  auto [it, added] = catalog_index_.try_emplace(name, catalog_.size());
  if (added)
    catalog_.emplace_back(name, page);
  else
    catalog_[it->second].second = page;
}

Table Jetcask::parse_catalog(Reporter* reporter) {
  // The catalog is the table whose definition is on page 2, and it must have linked data pages.
  auto it = tables_with_data_.find(2 * page_size_);
  if (it == tables_with_data_.end())
    throw FormatError("page 2 is not a table definition with data pages");
  AccessTable catalog_table(it->second, version_, page_size_, data_pages_, table_defs_, nullptr,
                            CATALOG_NAME);
  Table parsed = catalog_table.parse(reporter);
  const std::vector<Value>* names = parsed.find("Name");
  // Without a Name column nothing is entered, so the catalog stays empty.
  if (!names) return parsed;
  static const std::vector<Value> none;
  auto column = [&](const char* name) -> const std::vector<Value>& {
    const std::vector<Value>* c = parsed.find(name);
    return c ? *c : none;
  };
  const auto& ids = column("Id");
  const auto& types = column("Type");
  const auto& flags = column("Flags");
  // A Type, Flags or Id column shorter than Name throws, because the rows could not be paired.
  auto at = [](const std::vector<Value>& list, std::size_t i, const char* what) -> const Value& {
    if (i >= list.size())
      throw FormatError(std::string("catalog row ") + std::to_string(i) + " has no " + what);
    return list[i];
  };
  auto page_of = [&](std::size_t i) -> std::int64_t {
    const auto* id = std::get_if<std::int64_t>(&at(ids, i, "Id"));
    // A non-integer Id gives page 0, which get_table treats as no table.
    return id ? *id : 0;
  };
  for (std::size_t i = 0; i < names->size(); ++i) {
    const auto* name = std::get_if<std::string>(&(*names)[i]);
    // The catalog's own row is entered whatever its type or flags.
    if (name && *name == CATALOG_NAME) enter_catalog(*name, page_of(i));
    const auto* type = std::get_if<std::int64_t>(&at(types, i, "Type"));
    // Only rows of type 1 are tables. Rows with any SYSTEM_OBJECT_FLAGS bit set are skipped, and
    // the flags are cut to 32 bits first.
    if (!type || *type != 1) continue;
    const auto* flag = std::get_if<std::int64_t>(&at(flags, i, "Flags"));
    bool system = flag && (static_cast<std::uint32_t>(*flag) & SYSTEM_OBJECT_FLAGS) != 0;
    if (system) {
      log().debug("Not parsing system table - {}", name ? *name : std::string());
      continue;
    }
    std::int64_t page = page_of(i);
    if (name) enter_catalog(*name, page);
  }
  return parsed;
}

// Names come in catalog order, without the catalog's own entry.
std::vector<std::string> Jetcask::table_names() const {
  std::vector<std::string> names;
  for (const auto& [name, page] : catalog_)
    if (name != CATALOG_NAME) names.push_back(name);
  return names;
}

std::optional<AccessTable> Jetcask::get_table(const std::string& table_name) const {
  auto found = catalog_index_.find(table_name);
  // A missing name and page 0 both give no table.
  std::int64_t page = found == catalog_index_.end() ? 0 : catalog_[found->second].second;
  if (page == 0) {
    log().error("Could not find table {} in DataBase", table_name);
    return std::nullopt;
  }
  // A negative page maps to an offset that no map holds, so it ends at the error below.
  std::size_t offset =
      page < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(page) * page_size_;
  TableObj obj;
  if (auto it = tables_with_data_.find(offset); it != tables_with_data_.end()) {
    obj = it->second;
  } else if (auto def = table_defs_.find(offset); def != table_defs_.end()) {
    // A definition without linked data pages gets an empty page list and yields no rows.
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
  // The returned table points into this object's page maps.
  return AccessTable(std::move(obj), version_, page_size_, data_pages_, table_defs_, props,
                     table_name);
}

AccessTable Jetcask::require_table(const std::string& table_name) const {
  std::optional<AccessTable> table = get_table(table_name);
  // Same lookup as get_table, but a missing table throws FormatError.
  if (!table) throw FormatError("Could not find table " + table_name + " in DataBase");
  return std::move(*table);
}

Table Jetcask::parse_table(const std::string& table_name, Reporter* reporter) const {
  return require_table(table_name).parse(reporter);
}

// ---------------------------------------------------------------------------
// Property blobs

namespace {

// One property of a value block: its type, an index into the names chunk, and its raw data.
struct PropertyEntry {
  std::uint8_t type = 0;
  std::uint16_t name_index = 0;
  Bytes actual_data;
};

// One decoded chunk. Names chunks fill `names`, and value blocks fill `column_name` and `entries`.
struct Chunk {
  std::uint16_t chunk_type = 0;
  std::vector<std::string> names;      // names chunk
  std::string column_name;             // value block
  std::vector<PropertyEntry> entries;  // value block
};

// Property and column names: UTF-16LE, single-byte Windows-1252 in Jet 3.
std::string lvprop_name(Reader& r, int version) {
  // A two-byte length counts the name's bytes, and trailing NUL characters are dropped.
  std::uint16_t n = r.u16();
  Bytes raw = r.bytes(n);
  std::string s = version == 3 ? utils::decode_windows_1252(raw) : decode_utf16le_strict(raw);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// One chunk's data, or nothing when it does not decode.
std::optional<Chunk> decode_chunk(std::uint16_t type, Bytes data, int version) {
  Chunk chunk;
  chunk.chunk_type = type;
  Reader r(data);
  // Names are read until one fails to decode. The failed attempt's reader is discarded, so the
  // chunk keeps only the names before it.
  if (type == 0x80) {
    while (r.remaining() > 0) {
      Reader attempt = r;
      try {
        chunk.names.push_back(lvprop_name(attempt, version));
      } catch (const FormatError&) {
        break;
      }
      r = attempt;
    }
    return chunk;
  }
  // Chunk types other than 0x80, 0 and 1 do not decode.
  if (type != 0 && type != 1) return std::nullopt;
  try {
    // A four-byte field is skipped, then the block's column name is read.
    r.u32();
    chunk.column_name = lvprop_name(r, version);
  } catch (const FormatError&) {
    return std::nullopt;
  }
  while (r.remaining() > 0) {
    Reader attempt = r;
    try {
      PropertyEntry e;
      // Each entry has a two-byte and a one-byte field that are skipped, then the type, the name
      // index, and a two-byte length followed by that many data bytes. A cut-off entry ends the
      // block.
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

std::optional<ColumnProperties> parse_lvprop(Bytes blob, int version,
                                             std::vector<std::string>* dropped) {
  // Drop reasons are collected only when the caller asks for them.
  auto drop = [&](std::string why) {
    if (dropped) dropped->push_back(std::move(why));
  };
  if (blob.size() < 4) return std::nullopt;
  std::vector<Chunk> chunks;
  // The first four bytes of the blob are skipped.
  Reader r(blob, 4);
  while (r.remaining() >= 6) {
    Reader attempt = r;
    // A chunk's length includes its six-byte header, so length 20 leaves 14 bytes of data. A
    // length below 6 or past the blob ends the reading.
    std::uint32_t length = attempt.u32();
    std::uint16_t type = attempt.u16();
    if (length < 6 || length > r.remaining()) break;
    std::optional<Chunk> chunk = decode_chunk(type, attempt.bytes(length - 6), version);
    if (!chunk) break;
    chunks.push_back(std::move(*chunk));
    r = attempt;
  }
  // A blob with no chunk that decodes yields no properties at all.
  if (chunks.empty()) return std::nullopt;
  // Whatever follows a chunk that does not decode is out of reach, and the
  // properties in it with it.
  if (r.remaining() != 0)
    drop("the property blob breaks off at byte " + std::to_string(r.position()) + " of " +
         std::to_string(blob.size()));
  // Property names are indexes into the first chunk, so a blob that does not begin with names is
  // rejected as a whole.
  if (chunks[0].chunk_type != 0x80)
    throw FormatError("property blob does not begin with its names");
  const std::vector<std::string>& names = chunks[0].names;
  ColumnProperties result;
  for (const Chunk& chunk : chunks) {
    // Only type 1 value blocks are kept. Type 0 blocks are decoded but not used.
    if (chunk.chunk_type != 1) continue;
    if (chunk.column_name.empty()) {
      log().error("Error while parsing MSysObjects table chunk.");
      drop("a chunk of " + std::to_string(chunk.entries.size()) + " properties names no column");
      continue;
    }
    Properties props;
    for (const PropertyEntry& e : chunk.entries) {
      // An index past the names drops only that property.
      if (e.name_index >= names.size()) {
        log().error("Error while parsing MSysObjects table chunk.");
        drop("a property of column " + chunk.column_name + " names name " +
             std::to_string(e.name_index) + " of " + std::to_string(names.size()));
        continue;
      }
      // One damaged property costs only itself, not the file.
      try {
        // A later entry with the same name replaces the earlier one.
        props.insert_or_assign(names[e.name_index],
                               utils::parse_type(e.type, e.actual_data, std::nullopt, version));
      } catch (const FormatError& error) {
        log().warn("Skipped property {} of column {}: {}", names[e.name_index], chunk.column_name,
                   error.what());
        drop("property " + names[e.name_index] + " of column " + chunk.column_name + ": " +
             error.what());
      }
    }
    // A later block for the same column replaces the earlier one.
    result.insert_or_assign(chunk.column_name, std::move(props));
  }
  return result;
}

std::map<std::string, ColumnProperties> parse_msys_table(
    const Table& catalog, const std::vector<std::pair<std::string, std::int64_t>>& tables,
    int version, Reporter* reporter) {
  std::map<std::string, ColumnProperties> result;
  const std::vector<Value>* names = catalog.find("Name");
  const std::vector<Value>* blobs = catalog.find("LvProp");
  if (!names || !blobs) return result;
  // Names and blobs are paired by catalog row, up to the shorter column.
  std::size_t n = std::min(names->size(), blobs->size());
  std::set<std::string, std::less<>> is_table;
  for (const auto& [table, page] : tables) is_table.insert(table);
  for (std::size_t i = 0; i < n; ++i) {
    // Rows without a non-empty byte blob or without a text name are passed over.
    const auto* blob = std::get_if<ByteString>(&(*blobs)[i]);
    if (!blob || blob->empty()) continue;
    const auto* name = std::get_if<std::string>(&(*names)[i]);
    if (!name) continue;
    std::vector<std::string> dropped;
    std::optional<ColumnProperties> props;
    std::string failure;
    try {
      props = parse_lvprop(*blob, version, &dropped);
      if (!props) failure = "does not decode";
    } catch (const FormatError& e) {
      failure = e.what();
    }
    // Only tables are read; the properties of queries, forms and the like
    // change nothing that is handed out.
    if (reporter && is_table.contains(*name)) {
      auto report = [&](const std::string& why) {
        Damage d;
        d.what = Loss::property;
        d.reason = why;
        reporter->damage(*name, d);
      };
      if (!failure.empty())
        report("property blob of " + std::to_string(blob->size()) + " bytes, catalog row " +
               std::to_string(i) + ": " + failure);
      for (const auto& why : dropped) report(why);
    }
    // Every row with a blob gets an entry, and a blob that fails gives an empty one. A later row
    // with the same name replaces the earlier entry.
    result.insert_or_assign(*name, props ? std::move(*props) : ColumnProperties{});
  }
  return result;
}

}  // namespace jetcask
