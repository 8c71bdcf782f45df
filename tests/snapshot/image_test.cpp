// The snapshot database written page by page: SQLite must read every value
// as it would have stored it through its own inserts, find every row by its
// rowid, and find nothing wrong with the file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "snapshot/image.h"
#include "snapshot/reader.h"

using namespace quillfeed::snapshot;

namespace {

class Db {
 public:
  Db() { sqlite3_open(":memory:", &db_); }
  ~Db() { sqlite3_close(db_); }
  operator sqlite3*() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A cell as SQLite hands it out: its type and its bytes.
struct Read {
  int type;
  std::string bytes;
  bool operator==(const Read&) const = default;
};

std::vector<std::vector<Read>> read_all(sqlite3* db, const std::string& sql) {
  Statement s(db, sql);
  std::vector<std::vector<Read>> rows;
  while (step(s.get())) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(s.get()); ++i) {
      const int type = sqlite3_column_type(s.get(), i);
      std::string bytes;
      if (type == SQLITE_INTEGER) bytes = std::to_string(sqlite3_column_int64(s.get(), i));
      if (type == SQLITE_FLOAT) {
        const double d = sqlite3_column_double(s.get(), i);
        bytes.assign(reinterpret_cast<const char*>(&d), sizeof d);
      }
      if (type == SQLITE_TEXT)
        bytes.assign(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i)),
                     static_cast<std::size_t>(sqlite3_column_bytes(s.get(), i)));
      row.push_back({type, bytes});
    }
  }
  return rows;
}

std::string scalar(sqlite3* db, const std::string& sql) {
  auto rows = read_all(db, sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0].bytes;
}

// The same rows stored by SQLite's own inserts: what the image must match.
void insert_through_sqlite(sqlite3* db, const std::string& table, std::size_t width,
                           const std::vector<std::vector<Value>>& rows) {
  std::string create = "CREATE TABLE \"" + table + "\" (",
              insert = "INSERT INTO \"" + table + "\" VALUES (";
  for (std::size_t i = 0; i < width; ++i) {
    create += (i ? ", c" : "c") + std::to_string(i);
    insert += i ? ", ?" : "?";
  }
  sqlite3_exec(db, (create + ")").c_str(), nullptr, nullptr, nullptr);
  Statement s(db, insert + ")");
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int n = static_cast<int>(i + 1);
      if (auto* v = std::get_if<std::int64_t>(&row[i])) sqlite3_bind_int64(s.get(), n, *v);
      if (auto* v = std::get_if<double>(&row[i])) sqlite3_bind_double(s.get(), n, *v);
      if (auto* v = std::get_if<std::string>(&row[i]))
        sqlite3_bind_text64(s.get(), n, v->data(), v->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      if (std::holds_alternative<std::monostate>(row[i])) sqlite3_bind_null(s.get(), n);
    }
    ASSERT_FALSE(step(s.get()));
    sqlite3_reset(s.get());
  }
}

void write_table(DatabaseImage& image, const std::string& name, std::size_t width,
                 const std::vector<std::vector<Value>>& rows) {
  image.begin_table();
  for (const auto& row : rows) {
    std::vector<ValueView> views;
    for (const auto& v : row) views.push_back(view_of(v));
    image.add_row(views);
  }
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < width; ++i) columns.push_back("c" + std::to_string(i));
  image.end_table(name, columns);
}

std::string text_of(std::size_t size, char seed) {
  std::string text(size, seed);
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 23);
  return text;
}

// Every width an integer can be stored in and both sides of each boundary;
// doubles SQLite treats specially; texts short, empty, binary and long enough
// to spill over one or many overflow pages at either page size.
std::vector<std::vector<Value>> every_kind_of_value() {
  std::vector<std::vector<Value>> rows;
  const std::int64_t widths[] = {0,
                                 1,
                                 2,
                                 -1,
                                 127,
                                 128,
                                 -128,
                                 -129,
                                 32767,
                                 32768,
                                 -32769,
                                 8388607,
                                 8388608,
                                 -8388609,
                                 2147483647,
                                 2147483648,
                                 -2147483649,
                                 140737488355327,
                                 140737488355328,
                                 -140737488355329,
                                 std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()};
  for (auto i : widths) rows.push_back({i, Value{}, std::string("i")});
  const double doubles[] = {0.0,
                            -0.0,
                            1.5,
                            -2.25e300,
                            4.9e-324,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::nan("")};
  for (auto d : doubles) rows.push_back({d, std::int64_t{7}, Value{}});
  rows.push_back({std::string(), std::string("\0nul\0", 5), std::string("a\xC3\xA9\xE2\x82\xAC")});
  for (std::size_t size :
       {400, 470, 476, 477, 478, 520, 1100, 8180, 8200, 65400, 65500, 65536, 65600, 140000, 300000})
    rows.push_back({std::int64_t(size), text_of(size, 'A'), text_of(size / 3, 'a')});
  return rows;
}

TEST(DatabaseImage, EveryKindOfValueReadsBackAsSqliteStoresIt) {
  const auto rows = every_kind_of_value();
  Db expected;
  insert_through_sqlite(expected, "T", 3, rows);
  for (std::size_t page_size : {512, 4096, 65536}) {
    SCOPED_TRACE(page_size);
    DatabaseImage image(DatabaseImage::RECORD_LIMIT, page_size);
    write_table(image, "T", 3, rows);
    Db db;
    image.install(db);
    EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(read_all(db, "SELECT rowid, * FROM T"), read_all(expected, "SELECT rowid, * FROM T"));
    // The page size is the image's own.
    EXPECT_EQ(scalar(db, "PRAGMA page_size"), std::to_string(page_size));
  }
}

// Small pages make the trees deep and the schema longer than page 1: a table
// of 70,000 rows needs three levels of interior pages, and 60 tables more
// than one page of schema. Every row is found by its rowid, the tables
// installed before more were added included.
TEST(DatabaseImage, DeepTreesAndALongSchemaReadAsAWhole) {
  DatabaseImage image(DatabaseImage::RECORD_LIMIT, 512);
  constexpr std::int64_t ROWS = 70000;
  std::vector<std::vector<Value>> big;
  for (std::int64_t n = 0; n < ROWS; ++n) big.push_back({n * 3, text_of(n % 11, 'k')});
  write_table(image, "Big", 2, big);
  Db db;
  image.install(db);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM Big"), std::to_string(ROWS));

  for (int t = 0; t < 60; ++t)
    write_table(image, "Table_with_a_long_name_" + std::to_string(t), 1,
                {{std::int64_t{t}}, {std::string(static_cast<std::size_t>(t), 'x')}});
  image.install(db);
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master"), "61");
  EXPECT_EQ(scalar(db, "SELECT sum(c0) FROM Big"), std::to_string(3 * ROWS * (ROWS - 1) / 2));
  for (std::int64_t rowid : {std::int64_t{1}, std::int64_t{2}, std::int64_t{21}, std::int64_t{1234},
                             std::int64_t{33333}, ROWS - 1, ROWS})
    EXPECT_EQ(scalar(db, "SELECT c0 FROM Big WHERE rowid = " + std::to_string(rowid)),
              std::to_string((rowid - 1) * 3));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM Big WHERE rowid > " + std::to_string(ROWS)), "0");
  for (int t : {0, 29, 59})
    EXPECT_EQ(scalar(db, "SELECT group_concat(coalesce(c0, '')) FROM Table_with_a_long_name_" +
                             std::to_string(t)),
              std::to_string(t) + "," + std::string(static_cast<std::size_t>(t), 'x'));
}

// A table SQLite would not create is refused at its end, and leaves the
// image as it was; so does a record longer than the limit.
TEST(DatabaseImage, RefusesWhatSqliteWouldRefuse) {
  DatabaseImage image(100);
  write_table(image, "Kept", 1, {{std::int64_t{1}}});
  const std::size_t pages = image.pages();
  struct Case {
    std::string name;
    std::vector<std::string> columns;
    std::string message;
  };
  for (const Case& c :
       {Case{"KEPT", {"a"}, "already exists"}, Case{"Twice", {"a", "A"}, "duplicate column name"},
        Case{"sqlite_mine", {"a"}, "reserved for internal use"}}) {
    SCOPED_TRACE(c.name);
    image.begin_table();
    image.add_row(std::vector<ValueView>(c.columns.size(), std::int64_t{5}));
    try {
      image.end_table(c.name, c.columns);
      ADD_FAILURE() << "the table was kept";
    } catch (const SnapshotError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(image.pages(), pages);
  }
  image.begin_table();
  const std::string long_text(200, 'x');
  EXPECT_THROW(image.add_row(std::vector<ValueView>{std::string_view(long_text)}), SnapshotError);
  EXPECT_EQ(image.rows(), 0);
  image.drop_table();

  Db db;
  image.install(db);
  EXPECT_EQ(scalar(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(db, "SELECT group_concat(name) FROM sqlite_master"), "Kept");
  // Read-only: nothing can change the snapshot behind its image.
  EXPECT_NE(sqlite3_exec(db, "INSERT INTO Kept VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK);
}

}  // namespace
