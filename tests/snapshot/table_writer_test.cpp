// Writing a table while its rows are being read: the rows stored, their
// fingerprint, and a failure on either side part way through a table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "snapshot/fingerprint.h"
#include "snapshot/reader.h"
#include "snapshot/table_writer.h"

using namespace quillfeed::snapshot;

namespace {

const std::vector<std::string> COLUMNS = {"I", "D", "T", "N"};
constexpr int ROWS = 5000;
// Small pages, so that a table of a few thousand rows spans many of them.
constexpr std::size_t SMALL_PAGE = 1024;

// Row `n` of the test table; some texts are empty, some longer than a page.
std::vector<Value> row_of(int n) {
  std::string text(static_cast<std::size_t>(n % 7 == 0 ? 0 : n % 13 == 0 ? 2000 : n % 50), 'a');
  if (!text.empty()) text[0] = static_cast<char>('A' + n % 26);
  return {std::int64_t{n} * 1000003, n * 0.5, text, n % 3 == 0 ? Value{} : Value{std::int64_t{n}}};
}

// Hands rows first..last-1 to the sink as a source would: the texts live only
// during the call.
void send(RowSink& sink, int first, int last) {
  std::vector<Value> owned;
  std::vector<ValueView> views;
  for (int n = first; n < last; ++n) {
    owned = row_of(n);
    views.clear();
    for (const auto& v : owned) views.push_back(view_of(v));
    sink.row(views);
    for (auto& v : owned)
      if (auto* t = std::get_if<std::string>(&v)) std::fill(t->begin(), t->end(), '#');
  }
}

std::string fingerprint_of(int first, int last) {
  quillfeed::fingerprint::Table table;
  table.columns(COLUMNS);
  for (int n = first; n < last; ++n) {
    std::vector<ValueView> views;
    auto owned = row_of(n);
    for (const auto& v : owned) views.push_back(view_of(v));
    table.row(views);
  }
  return table.finish();
}

// A database that reads an image's tables.
class Reader {
 public:
  explicit Reader(DatabaseImage& image) {
    sqlite3_open(":memory:", &db_);
    image.install(db_);
  }
  ~Reader() { sqlite3_close(db_); }
  operator sqlite3*() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<std::vector<Value>> stored(sqlite3* db, const std::string& table) {
  Statement s(db, "SELECT * FROM \"" + table + "\" ORDER BY rowid");
  std::vector<std::vector<Value>> rows;
  while (step(s.get())) {
    std::vector<Value> row;
    for (int i = 0; i < sqlite3_column_count(s.get()); ++i) {
      switch (sqlite3_column_type(s.get(), i)) {
        case SQLITE_INTEGER:
          row.emplace_back(std::int64_t{sqlite3_column_int64(s.get(), i)});
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(s.get(), i));
          break;
        case SQLITE_TEXT:
          row.emplace_back(
              std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), i)),
                          static_cast<std::size_t>(sqlite3_column_bytes(s.get(), i))));
          break;
        default:
          row.emplace_back();
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool exists(sqlite3* db, const std::string& table) {
  Statement s(db, "SELECT 1 FROM sqlite_master WHERE name = '" + table + "'");
  return step(s.get());
}

void expect_rows(sqlite3* db, const std::string& table, int first, int last) {
  auto rows = stored(db, table);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(last - first));
  for (int n = first; n < last; ++n)
    ASSERT_EQ(rows[static_cast<std::size_t>(n - first)], row_of(n)) << "row " << n;
}

// The rows arrive in order, each as it was handed over, and the fingerprint
// is the one of those rows read in one go.
TEST(TableWriter, StoresEveryRowInOrderAcrossManyPages) {
  DatabaseImage image(DatabaseImage::RECORD_LIMIT, SMALL_PAGE);
  TableWriter writer(image, "T");
  writer.columns(COLUMNS);
  send(writer, 0, ROWS);
  EXPECT_EQ(writer.commit(), ROWS);
  EXPECT_EQ(writer.fingerprints(),
            std::make_pair(fingerprint_of(0, ROWS), quillfeed::fingerprint::of_columns(COLUMNS)));
  expect_rows(Reader(image), "T", 0, ROWS);
}

// A source that fails part way is followed by another: only the second one's
// rows are kept, whether the first had filled a page or not.
TEST(TableWriter, ARestartDropsTheRowsOfTheFailedRead) {
  for (int failed_after : {3, ROWS / 2}) {
    DatabaseImage image(DatabaseImage::RECORD_LIMIT, SMALL_PAGE);
    TableWriter writer(image, "T");
    writer.columns(COLUMNS);
    send(writer, 0, failed_after);
    writer.restart();
    writer.columns(COLUMNS);
    send(writer, 1000, 1000 + ROWS);
    EXPECT_EQ(writer.commit(), ROWS);
    EXPECT_EQ(writer.fingerprints().first, fingerprint_of(1000, 1000 + ROWS));
    expect_rows(Reader(image), "T", 1000, 1000 + ROWS);
  }
}

// Fingerprinting a read without storing it gives what the writer gives for
// the same read, a restart included; a row of another width spoils it, as it
// fails the writer's table.
TEST(TableFingerprint, GivesTheWritersFingerprintsWithoutStoring) {
  const std::vector<std::string> quoted = {"I", "D\"", "T", "N"};
  DatabaseImage image;
  TableWriter writer(image, "T");
  TableFingerprint read;
  for (RowSink* sink : {static_cast<RowSink*>(&writer), static_cast<RowSink*>(&read)}) {
    sink->columns(quoted);
    send(*sink, 0, 10);
    sink->restart();
    sink->columns(quoted);
    send(*sink, 7, 7 + ROWS);
  }
  EXPECT_EQ(writer.commit(), ROWS);
  EXPECT_EQ(read.rows(), ROWS);
  EXPECT_TRUE(read.whole());
  EXPECT_EQ(read.fingerprints(), writer.fingerprints());

  TableFingerprint spoiled;
  spoiled.columns(COLUMNS);
  send(spoiled, 0, 5);
  spoiled.row(std::vector<ValueView>{std::int64_t{1}});
  EXPECT_FALSE(spoiled.whole());
}

// Either side failing in the middle of a table fails it as a whole: nothing of
// it stays, and the image takes the next table as if it had never begun.
TEST(TableWriter, AFailureOnEitherSideLeavesNoTable) {
  enum class Fault { short_row, long_row, too_long, read_throws };
  for (Fault fault : {Fault::short_row, Fault::long_row, Fault::too_long, Fault::read_throws}) {
    // A record longer than this cannot be stored: the writer fails at row 13.
    DatabaseImage image(fault == Fault::too_long ? 1000 : DatabaseImage::RECORD_LIMIT, SMALL_PAGE);
    const int middle = ROWS / 2;
    {
      TableWriter kept(image, "K");
      kept.columns(COLUMNS);
      send(kept, 0, 10);
      ASSERT_EQ(kept.commit(), 10);
    }
    const std::size_t pages_kept = image.pages();
    {
      TableWriter writer(image, "T");
      writer.columns(COLUMNS);
      try {
        send(writer, 0, middle);
        if (fault == Fault::short_row) {
          const ValueView short_row[] = {std::int64_t{1}, std::string_view("x")};
          writer.row(short_row);
        }
        if (fault == Fault::long_row) {
          const ValueView long_row[] = {std::int64_t{1}, 2.0, std::string_view("x"), {}, {}};
          writer.row(long_row);
        }
        if (fault == Fault::read_throws) throw std::runtime_error("the read failed");
        send(writer, middle, ROWS);
        EXPECT_THROW(writer.commit(), SnapshotError) << static_cast<int>(fault);
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(fault, Fault::read_throws) << e.what();
      }
    }
    // Not a page of the failed table stays in the image.
    EXPECT_EQ(image.pages(), pages_kept) << static_cast<int>(fault);
    {
      Reader db(image);
      EXPECT_FALSE(exists(db, "T")) << static_cast<int>(fault);
      expect_rows(db, "K", 0, 10);
    }
    TableWriter next(image, "U");
    next.columns(COLUMNS);
    send(next, 14, 24);
    EXPECT_EQ(next.commit(), 10);
    Reader db(image);
    expect_rows(db, "U", 14, 24);
    expect_rows(db, "K", 0, 10);
  }
}

}  // namespace
