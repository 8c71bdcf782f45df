// jetcask: a read-only parser of Jet (.mdb) database files.
//
// A Jetcask reads the whole file into one buffer when it is built, settles
// the format version, sorts the pages, links data pages to their tables and
// reads the database's own catalog. Tables are decoded on demand, afresh on
// every call; nothing decoded is cached.
//
//   jetcask::Jetcask db{"AcMast.mdb"};               // or Jetcask{std::move(bytes)}
//   for (const auto& name : db.table_names()) {
//     jetcask::Table t = db.parse_table(name);       // column name -> values
//     for (const auto& [column, values] : t.columns()) ...
//   }
//
// Lifetimes: every page, row and TableObj is a view into the buffer that the
// Jetcask owns. An AccessTable refers to its Jetcask and must not outlive it.
// Decoded values (Value, Table) own their data and live on their own; the
// ValueViews of a scanned row only until the sink returns.
//
// Damage that the parser can step over (a row, value, long value, property or
// page it leaves out) is handed to a Reporter that the caller supplies, with
// the table and the place; everything else is thrown as one of the three
// error types. The spdlog loggers "jetcask" and "jetcask.utils" (no output
// attached by default; see logger()) also carry a line for each piece of
// damage, and debug lines; what reaches a person is what the Reporter gets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jetcask/parsing_primitives.h"
#include "jetcask/types.h"
#include "jetcask/utils.h"

namespace spdlog {
class logger;
}

namespace jetcask {

// The "jetcask" logger; attach a sink to see what the parser stepped over.
// Both loggers start at spdlog's default level (info); set them to debug for
// the debug lines.
std::shared_ptr<spdlog::logger> logger();

// What the parser left out of a table.
enum class Loss { row, value, long_value, property, page };

// "row", "rows", "long value", ... for `count` of them.
std::string loss_name(Loss what, std::size_t count);

// One piece of damage stepped over. `reason` names the place ("page 213,
// row 1: column count 0"); `page` and `row` are the data page number and
// the slot on it for rows and values (absent for properties and pages).
struct Damage {
  Loss what = Loss::row;
  std::size_t count = 1;
  std::string reason;
  std::optional<std::size_t> page, row;
};

// Receives everything the parser steps over instead of reading. `table` is
// the catalog name of the table (or of the catalog object whose properties
// were dropped).
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void damage(const std::string& table, const Damage& d) = 0;
};

// The damage of one table, counted.
struct DamageSummary {
  std::size_t rows = 0;
  std::size_t values = 0;  // long values included
  std::size_t properties = 0;
  std::size_t pages = 0;
  std::string first_reason;

  void add(const Damage& d);
  void add(const DamageSummary& other);
  bool empty() const { return rows == 0 && values == 0 && properties == 0 && pages == 0; }
  // "1 row left out", "2 rows, 1 value left out", ...
  std::string counts() const;
};

// A Reporter that sums the damage per table, tables in the order their
// first damage came.
class DamageTally : public Reporter {
 public:
  void damage(const std::string& table, const Damage& d) override;
  const std::vector<std::pair<std::string, DamageSummary>>& tables() const { return tables_; }
  // The table's summary (empty when it had no damage).
  DamageSummary of(const std::string& table) const;
  bool empty() const { return tables_.empty(); }

 private:
  std::vector<std::pair<std::string, DamageSummary>> tables_;
};

// One table as found in the file: its first definition page and its data
// pages, in ascending page order. A data page is the table's when the table's
// usage map lists it and the page names the table as its owner.
struct TableObj {
  Bytes value;  // the first table-definition page
  std::size_t offset = 0;
  std::vector<Bytes> linked_pages;
  std::string usage_error;  // why the usage map could not be read, if it could not
};

// Receives a table's rows as they are read (AccessTable::scan). A row holds
// exactly one value for every column, indexed like
// AccessTable::column_names(): null where the row holds no value (a null, a
// column added after the row was written, or damage that was stepped over).
// A row too damaged to read is left out whole. The views are valid only
// during the call: they point into the file and into the scan's buffer,
// which the next row reuses.
class ValueSink {
 public:
  virtual ~ValueSink() = default;
  // Called before every row handed out: the data page it is read from and
  // its slot there.
  virtual void begin_row(std::size_t /*page*/, std::size_t /*slot*/) {}
  virtual void row(std::span<const ValueView> values) = 0;
};

// One table of a file: its decoded definition and the reading of its rows.
// Built by Jetcask::get_table; refers to the Jetcask's pages.
class AccessTable {
 public:
  // `name` is the table's name as the reporter hears it.
  AccessTable(TableObj table, int version, std::size_t page_size, const PageMap& data_pages,
              const PageMap& table_defs, const ColumnProperties* props = nullptr,
              std::string name = {});

  // Every row of the table as column name -> values, columns in the order
  // of column_names(). A table without rows gives every column with no values.
  // What is stepped over goes to `reporter` when one is given. The agent only
  // scans; this whole-table form is what the tests and the fuzz target check.
  Table parse(Reporter* reporter = nullptr);

  // The same reading, handed to `sink` value by value in row order; memory
  // stays flat however large the table is.
  void scan(ValueSink& sink, Reporter* reporter = nullptr);

  // The table's data pages, in the order scan() reads them.
  std::size_t page_count() const { return table_.linked_pages.size(); }
  // scan() of the pages [first, end) only, so that one table can be read in
  // parts on several threads, an AccessTable each. They share `spent`, so
  // that together they read no more than one scan may.
  void scan_part(ValueSink& sink, Reporter* reporter, std::size_t first, std::size_t end,
                 std::atomic<std::size_t>& spent);

  // Distinct column names: fixed-length columns in definition order, then
  // variable-length ones in the order of their keys. The indexes of ValueSink.
  const std::vector<std::string>& column_names() const { return names_; }

  // The column records in definition order, with their names and their
  // property maps.
  struct Column {
    ColumnRecord record;
    std::string name;
    const Properties* extra_props = nullptr;
    std::size_t key = 0;
    std::size_t slot = 0;  // index into column_names()
  };
  const std::vector<Column>& columns() const { return columns_; }

 private:
  void get_table_columns();
  Bytes merge_table_data(std::uint32_t page_number, std::vector<std::byte>& storage);
  void scan_page(Bytes page, ValueSink& sink);
  void parse_row(Bytes row, ValueSink& sink);
  std::optional<ValueView> parse_fixed_length_data(Bytes area, const Column& column, Bytes mask,
                                                   std::size_t row_columns);
  void put(const Column& column, ValueView v, std::size_t written_from);
  std::optional<RowMetadata> parse_dynamic_length_records_metadata(Bytes row, std::size_t mask_len);
  void parse_dynamic_length_data(Bytes row, const RowMetadata& meta, Bytes mask,
                                 std::size_t row_columns);
  void spend(std::size_t n);
  std::optional<ValueView> parse_memo(Bytes value, bool raw, const Column& column);
  std::size_t page_number(Bytes page) const;
  void report(Loss what, std::size_t count, const std::string& reason);
  void report_value(const Column& column, Loss what, const std::string& reason);

  TableObj table_;
  int version_;
  std::size_t page_size_;
  const PageMap* data_pages_;
  const PageMap* table_defs_;
  const ColumnProperties* props_;
  TableHead head_;
  std::vector<Column> columns_;
  std::vector<const Column*> fixed_;
  std::vector<const Column*> variable_;  // in key order
  std::vector<std::string> names_;
  std::vector<ValueView> row_;  // the row being read, by slot
  // What the row's values are decoded into, reused row after row; values
  // written there are viewed only once the row is complete, as the buffer
  // may move while it grows.
  std::string text_;
  struct Written {
    std::size_t slot, from, size;
    bool bytes;
  };
  std::vector<Written> written_;
  std::vector<std::byte> chain_;  // a long value gathered from its records
  std::size_t budget_ = 0;        // bytes a scan may read before rows must overlap
  std::size_t spent_ = 0;
  std::atomic<std::size_t>* shared_spent_ = nullptr;  // set for one scan_part
  std::size_t spent_by_others_ = 0;                   // as last seen there
  std::size_t spent_shared_ = 0;                      // how much of spent_ went there
  std::string name_;
  Reporter* reporter_ = nullptr;     // set for one scan
  std::size_t page_ = 0, slot_ = 0;  // where the row being read lies
};

class Jetcask {
 public:
  // Reads the file at `path` (MissingFileError when it is not a regular file)
  // into memory from `allocate` when given. What the file's own catalog,
  // property blobs and page links lose is handed to `reporter` while the
  // Jetcask is built; it is not kept.
  explicit Jetcask(const std::filesystem::path& path, Reporter* reporter = nullptr,
                   const utils::FileBuffer& allocate = {});
  // Parses a file already in memory; the Jetcask keeps the buffer.
  explicit Jetcask(std::vector<std::byte> data, Reporter* reporter = nullptr);
  Jetcask(const Jetcask&) = delete;
  Jetcask& operator=(const Jetcask&) = delete;

  int version() const { return version_; }
  std::size_t page_size() const { return page_size_; }

  // Catalog tables in catalog order, "MSysObjects" left out. Names are
  // matched exactly, case included.
  std::vector<std::string> table_names() const;

  // The table's content. FormatError when the catalog does not hold the
  // table or its definition or rows cannot be decoded; the Jetcask stays
  // usable for other tables.
  Table parse_table(const std::string& table_name, Reporter* reporter = nullptr) const;

  // A new AccessTable for the table (for scan()), or nothing after an error
  // line when the catalog does not lead to a table definition.
  std::optional<AccessTable> get_table(const std::string& table_name) const;
  // The same, but FormatError when there is no such table.
  AccessTable require_table(const std::string& table_name) const;

  // Catalog: table name -> number of the table's first definition page, in
  // the order the names were first entered.
  const std::vector<std::pair<std::string, std::int64_t>>& catalog() const { return catalog_; }

  // Column properties stored in the catalog: table name -> column name ->
  // property name -> value (for instance "Format" of money columns).
  const std::map<std::string, ColumnProperties>& extra_props() const { return extra_props_; }

 private:
  void build(Reporter* reporter);
  void parse_file_header();
  const std::set<std::size_t>& usage_map_of(std::size_t owner);
  void link_tables_to_data();
  Table parse_catalog(Reporter* reporter);
  void find_stray_pages();
  void report_stray_pages(Reporter* reporter) const;
  void enter_catalog(const std::string& name, std::int64_t page);

  std::vector<std::byte> given_;  // the buffer handed in, if one was
  utils::FileBytes file_;         // the file read, if it was read here
  Bytes db_data_;                 // whichever of the two holds the file
  int version_ = 3;
  std::size_t page_size_ = PAGE_SIZE_V3;
  PageMap table_defs_, data_pages_, all_pages_;
  std::map<std::size_t, TableObj> tables_with_data_;
  std::vector<std::pair<std::string, std::int64_t>> catalog_;
  std::unordered_map<std::string, std::size_t> catalog_index_;
  std::map<std::string, ColumnProperties> extra_props_;
  // Table definition offset -> the page numbers its usage map lists.
  std::map<std::size_t, std::set<std::size_t>> usage_maps_;
  // Table definition offset -> why each page its usage map lists holds none
  // of its rows.
  std::map<std::size_t, std::vector<std::string>> stray_pages_;
};

// The per-column property map of one LvProp blob, or nothing. Why each
// property or chunk that does not decode was dropped is added to `dropped`
// when given.
std::optional<ColumnProperties> parse_lvprop(Bytes blob, int version,
                                             std::vector<std::string>* dropped = nullptr);

// The property map of every object in the catalog's rows (name -> column ->
// properties). Blobs and properties of the catalog's tables (`tables`, as
// Jetcask::catalog() gives them) that do not decode go to `reporter`, under
// the table's name.
std::map<std::string, ColumnProperties> parse_msys_table(
    const Table& catalog, const std::vector<std::pair<std::string, std::int64_t>>& tables,
    int version, Reporter* reporter = nullptr);

}  // namespace jetcask
