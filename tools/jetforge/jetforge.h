// jetforge writes Jet (.mdb) database files from tables held in memory, and
// beside each file the value every cell must read back as. Tests use it to
// make SoftTrade-shaped folders of any size; it is never linked into the
// shipped programs.
//
//   jetforge::Database db(jetforge::Format::Jet4);
//   auto& t = db.add_table("SIHdr", {{"InvNo", jetforge::Type::Text, 12},
//                                    {"SIDate", jetforge::Type::DateTime}});
//   t.add_row({std::string("IV24000001"), jetforge::date_value(2024, 3, 15)});
//   db.write(dir / "STTran24.mdb");
//   db.write_expected(dir / "STTran24.mdb.expected.jsonl");
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace jetforge {

// Jet 3: 2048-byte pages, single-byte text and names (Windows-1252). Jet 4:
// 4096-byte pages, UTF-16 text, compressed where Access compresses it.
enum class Format { Jet3, Jet4 };

enum class Type : std::uint8_t {
  Boolean = 1,
  Byte = 2,    // 0..255
  Int = 3,     // 16-bit
  Long = 4,    // 32-bit
  Money = 5,   // int64 ten-thousandths
  Single = 6,  // double, stored as float
  Double = 7,
  DateTime = 8,  // double: days from 1899-12-30 as Access counts them (see date_value)
  Binary = 9,    // Bytes, at most `size` bytes
  Text = 10,     // UTF-8 std::string, at most `size` characters
  Ole = 11,      // Bytes, long value
  Memo = 12,     // UTF-8 std::string, long value
  Guid = 15,     // Guid
  Numeric = 16,  // Decimal with the column's scale
};

using Bytes = std::vector<std::uint8_t>;
using Guid = std::array<std::uint8_t, 16>;

// An exact numeric: magnitude is the unscaled integer (12.5 at scale 4 is 125000).
struct Decimal {
  bool negative = false;
  unsigned __int128 magnitude = 0;
};

// A cell. What each alternative means depends on the column type:
// bool for Boolean; int64 for Byte, Int, Long and Money; double for Single,
// Double and DateTime; string for Text and Memo; Bytes for Binary and Ole;
// Decimal for Numeric; Guid for Guid. monostate is null.
using Value =
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Decimal, Guid>;

struct Column {
  std::string name;
  Type type = Type::Text;
  int size = 0;             // Text: characters (0: 255); Binary: bytes (0: 255)
  int scale = 0;            // Numeric
  int precision = 18;       // Numeric
  std::string format = {};  // the Format property, e.g. "Standard" or "$#,##0.00;($#,##0.00)"
  bool compressed = true;   // Jet 4 Text and Memo: Unicode compression allowed
};

// Where a row's bytes go. Moved rows keep a pointer in their slot and live on
// an overflow page after the table's other rows; deleted rows leave a slot
// flagged deleted. Freed rows are what Access leaves on pages a table has
// given up: they sit in ordinary slots on pages of their own that still name
// the table as owner, but the table's usage map leaves those pages out. Deleted
// and freed rows are not part of the table's content.
enum class Placement { InPlace, Moved, Deleted, Freed };

// A value a column cannot hold (wrong alternative, too long, a text Jet 3
// cannot store), or a table the format cannot describe.
class Error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Table {
 public:
  Table(std::string name, std::vector<Column> columns);

  // Checks the values against the columns (throws Error) and keeps the row.
  Table& add_row(std::vector<Value> values, Placement placement = Placement::InPlace);

  // Appends a column as ALTER TABLE ADD COLUMN does, rows or not: rows added
  // before keep the form the table gave them (their column count, a null
  // mask for that count, their variable-length columns only, down to an
  // empty offset list), and they read the new column as null, whatever its
  // type. Later rows give it a value like any other column.
  Table& add_column(Column column);

  const std::string& name() const { return name_; }
  const std::vector<Column>& columns() const { return columns_; }
  // Every row added, deleted and freed ones included, in insertion order;
  // null in the columns a row was written without.
  const std::vector<std::vector<Value>>& rows() const { return rows_; }
  const std::vector<Placement>& placements() const { return placements_; }
  // Per row: how many columns the table had when the row was added.
  const std::vector<std::size_t>& columns_held() const { return columns_held_; }
  // Rows that read back (deleted and freed ones left out).
  std::size_t live_rows() const;

 private:
  std::string name_;
  std::vector<Column> columns_;
  std::vector<std::vector<Value>> rows_;
  std::vector<Placement> placements_;
  std::vector<std::size_t> columns_held_;
};

// Whether a row in this placement is part of the table's content.
constexpr bool is_live(Placement p) { return p == Placement::InPlace || p == Placement::Moved; }

struct WriteOptions {
  // Long values (Memo, Ole) whose stored bytes are at most this long stay in
  // the row; longer ones go to one long-value record, or a chain of records
  // when they do not fit in one page.
  std::size_t inline_limit = 64;
  // A table whose row pages span at most this many pages lists them in an
  // inline bitmap (usage map type 0); wider ones in bitmap pages of their
  // own (type 1). Either map lists only the pages of live rows: pages of
  // freed rows name the table as owner and are left out.
  std::size_t inline_map_pages = 8192;
};

class Database {
 public:
  explicit Database(Format format) : format_(format) {}

  // References stay valid while the database lives.
  Table& add_table(std::string name, std::vector<Column> columns);

  Format format() const { return format_; }
  const std::deque<Table>& tables() const { return tables_; }

  // The whole file image, then written with large buffered writes.
  std::vector<std::uint8_t> build(const WriteOptions& options = {}) const;
  void write(const std::filesystem::path& path, const WriteOptions& options = {}) const;

  // The expected content in JSON Lines: per table one line
  // {"table": NAME, "columns": [...]} and then one JSON array per live row
  // (null in the columns the row was written without).
  std::string expected_jsonl() const;
  void write_expected(const std::filesystem::path& path) const;

 private:
  Format format_;
  std::deque<Table> tables_;
};

// A calendar moment as Access stores it: whole days from 1899-12-30 plus the
// time of day as a fraction; before that day the days count negative and the
// time of day still adds to the fraction's magnitude (1899-12-29 06:00 is
// -1.25).
double date_value(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                  int microsecond = 0);

// The expected reading of one cell, as JSON text in the form of the expected
// files: integers, shortest round-trip doubles, strings, true/false,
// {"hex": "..."} for bytes, null. Money with a Format property reads as
// formatted text (in Jet 3 as in Jet 4); dates as "YYYY-MM-DD hh:mm:ss",
// with ".ffffff" when there are microseconds, "(Empty Date)" for 1899-12-30
// 00:00 and "(Invalid Date)" outside the years 100 to 9999.
std::string expected_json(const Column& column, const Value& value);

// A small file holding forms Access writes that a reader has to take apart
// exactly; its expected content gives every cell of every row.
struct FormSample {
  std::string name;   // file stem, e.g. "jet3-jump-table"
  std::string shows;  // what the file holds, in one sentence
  Database database;
  WriteOptions options;
};

// One sample per form: Jet 4 compressed text with two-byte runs (text and
// memo); Jet 3 rows across 256-byte jumps; freed pages under both kinds of
// usage map, Jet 4 and Jet 3; columns added after rows, Jet 4 and Jet 3;
// dates before 1899-12-30, Jet 4 and Jet 3; Jet 3 Windows-1252 names; Jet 3
// money with Format properties. The same call gives the same samples.
std::vector<FormSample> access_form_samples();

// Writes every sample as DIR/NAME.mdb with DIR/NAME.mdb.expected.jsonl beside
// it (DIR made when missing) and returns the files written.
std::vector<std::filesystem::path> write_form_samples(const std::filesystem::path& dir);

// A small Jet 4 file whose table "Item" (40 rows) holds one form of damage
// that a reader steps over, leaving out only what the damage takes:
// `readable` is what must still read back.
struct DamageSample {
  std::string name;   // e.g. "zero-column-count"
  std::string shows;  // what is broken, in one sentence
  std::vector<std::uint8_t> image;
  Database readable;
};

// One sample per form: a row with a zero and one with an impossible column
// count, a row offset outside its page, a value whose offsets lie outside its
// row, a long-value chain that runs on to a missing page, a property blob that
// does not decode, and a row page in the usage map that names another owner.
std::vector<DamageSample> damage_samples();

// Writes every sample as DIR/NAME/STMast.mdb (a company folder of one file)
// with STMast.mdb.expected.jsonl beside it, the readable content, and returns
// the files written.
std::vector<std::filesystem::path> write_damage_samples(const std::filesystem::path& dir);

// Options of the sample SoftTrade company folder.
struct CompanyOptions {
  int first_year = 21;  // two-digit years, inclusive
  int last_year = 26;
  std::uint64_t rows = 20000;  // about this many rows over the whole folder
  std::uint64_t seed = 1;
  Format format = Format::Jet4;
  bool variants = false;  // first year: STTranNN.Imp (+1 column), ACTranNN.tmp (-1 column)
  int half_year = -1;     // this year gets only its ACTranNN.mdb
  int amended_year = -1;  // this year's third invoice has another remark, nothing else differs
  bool strays = false;    // STTran2024.mdb and STTran24.bak, which readers ignore
  bool expected = true;   // write FILE.expected.jsonl beside each file
  // Also the forms Access leaves in files that have been worked in: a
  // column added after rows (named in Windows-1252 letters), rows on pages
  // the ledger has freed, dates before 1899-12-30, text outside Latin-1 in
  // compressed columns (Jet 4) and Windows-1252 punctuation (Jet 3), and
  // rows of more than 256 bytes with values and null columns at the jumps.
  bool access_forms = false;
};

// Writes the folder (made when missing) and returns the files written, in
// the order written. The same options give the same bytes.
std::vector<std::filesystem::path> sample_company(const std::filesystem::path& dir,
                                                  const CompanyOptions& options);

}  // namespace jetforge
