// The bytes of a snapshot database, written page by page as rows arrive
// instead of through SQL inserts, then handed to SQLite to be read.
//
// The tables are written one after another, each as a table b-tree whose
// leaves are filled in rowid order and whose interior pages are built once
// its last row is in. Page 1 holds the database header and the schema. The
// result is an ordinary database file image; SQLite reads it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>

#include "platform/memory.h"
#include "snapshot/values.h"

namespace quillfeed::snapshot {

class DatabaseImage {
 public:
  // Large pages: fewer of them to write and to read for the same rows.
  static constexpr std::size_t PAGE_SIZE = 65536;
  // The longest record a row may make, as SQLite's own default length limit.
  static constexpr std::size_t RECORD_LIMIT = 1'000'000'000;

  // `page_size` is a power of two from 512 to 65536.
  explicit DatabaseImage(std::size_t record_limit = RECORD_LIMIT,
                         std::size_t page_size = PAGE_SIZE);

  // One table at a time: begin_table(), its rows, then end_table() to keep
  // it or drop_table() to forget every page written since begin_table().
  void begin_table();
  // Stores a row under the next rowid (1, 2, ...). SnapshotError when the
  // row's record is longer than the limit; the table is then unchanged.
  void add_row(std::span<const ValueView> values);
  std::int64_t rows() const { return rows_; }
  // Keeps the table under `name` with these column names (no quotes in
  // them). SnapshotError when SQLite would refuse that table: a name already
  // taken, a column named twice, and the like; the table is then dropped.
  void end_table(const std::string& name, const std::vector<std::string>& columns);
  void drop_table();

  // Makes `db` read the tables kept so far as its main database, read-only.
  // The image must outlive that use: close `db` or install again before it
  // goes. Tables may still be added and installed afterwards.
  void install(sqlite3* db);

  std::size_t pages() const { return pages_; }

  struct CellPlan;  // the sizes of one row's record and of its cell

 private:
  struct Child {
    std::uint32_t page;
    std::int64_t key;  // the largest rowid under it
  };
  struct Leaf {
    std::uint32_t page = 0;
    std::size_t header = 0;  // 100 on page 1, else 0
    std::size_t cells = 0;
    std::size_t content = 0;  // where the cell content starts
    std::int64_t last = 0;    // the rowid of its last cell
  };
  struct Table {
    std::string name;
    std::string sql;
    std::uint32_t root;
  };

  std::byte* page(std::uint32_t number) { return memory_.data() + (number - 1) * page_size_; }
  void reserve(std::size_t pages);  // may move the image
  std::uint32_t new_page();
  // Closes `leaf` (when open) into `done` and opens a new one.
  void open_leaf(Leaf& leaf, std::vector<Child>& done);
  void close_leaf(Leaf& leaf);
  // Writes one row's cell into `leaf` (a new leaf when it is full), spilling
  // the record's tail to overflow pages when it is too long for one page.
  void write_cell(Leaf& leaf, std::vector<Child>& done, std::int64_t rowid,
                  std::span<const ValueView> values, const CellPlan& cell);
  std::uint32_t build_interior(std::vector<Child> children, bool onto_page_one);
  void write_interior(std::uint32_t number, std::size_t header, std::span<const Child> children);
  void write_schema();
  std::string create_statement(const std::string& name,
                               const std::vector<std::string>& columns) const;
  void check_create(const std::string& sql);

  std::size_t record_limit_;
  std::size_t page_size_;
  platform::GrowingMemory memory_;
  std::size_t pages_ = 1;  // page 1 is kept for the header and the schema
  std::size_t tables_end_ = 1;
  std::vector<Table> tables_;
  std::unordered_set<std::string> names_;  // lower-case, as SQLite compares them

  // The table being written.
  Leaf leaf_;
  std::vector<Child> leaves_;
  std::int64_t rows_ = 0;

  std::vector<std::byte> record_;  // a record that spills, assembled before it is cut up
  // An empty database that vets each CREATE TABLE.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> checker_{nullptr, sqlite3_close};
};

}  // namespace quillfeed::snapshot
