// Replaces the tenant's raw tables with a snapshot's tables: for each one a
// drop, a create with every column as text, and one bulk CSV copy.
//
// Rows are streamed from the snapshot into the copy in chunks, so memory stays
// flat however large a table is. Each statement takes effect on its own: while
// a table is replaced it is first missing, then empty, then full.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_fn.h"
#include "snapshot/reader.h"
#include "tenant/pg.h"

namespace quillfeed::upload {

inline constexpr int ATTEMPTS = 3;
// The pause after a failed attempt is this times the attempt's number.
inline constexpr std::chrono::seconds PAUSE_STEP{3};

// The snapshot itself could not be read.
class SnapshotError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Totals {
  int tables = 0;  // every table of the snapshot, sent or not
  std::int64_t rows = 0;
  int sent = 0;            // the tables sent this time
  std::int64_t bytes = 0;  // copy data sent, retried attempts included
};

// Waits between attempts; tests pass one that records the pauses.
using PauseFn = std::function<void(std::chrono::seconds)>;

void print_line(const std::string& line);  // to standard output
void sleep_for(std::chrono::seconds pause);

// Uploads every table of the snapshot except SQLite's own, in byte order of
// their names, into `schema`. Tables the snapshot does not hold are left
// alone. Connection-level failures (pg::ConnectionError) pass up at once;
// a table whose other failures persist after ATTEMPTS tries passes up its
// last failure. Tables replaced before a failure keep their new content.
Totals upload(sqlite3* snapshot, pg::Connection& conn, const std::string& schema,
              const LogFn& log = print_line, const PauseFn& pause = sleep_for);

// What the tenant's schema holds of the tables earlier uploads labelled: each
// table sent with a known fingerprint gets a comment naming its content, its
// row count and the transaction that copied its rows. Dropping or re-creating
// the table loses the comment; changing its rows or columns shows in the
// check, so such a table is sent again.
class Held {
 public:
  // Reads the labels of the schema's tables in one query.
  Held(pg::Connection& conn, const std::string& schema);
  // Waits out a check still under way, so the connection can be used again.
  ~Held();
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Starts the row checks of these tables on the server and returns at once,
  // so that the server scans while the caller copies files; holds() takes
  // the outcome. Nothing else may use the connection until then.
  void check_ahead(const std::vector<reader::TableInfo>& tables);

  // True when the tenant's table holds exactly `table`'s content: its label
  // names the same fingerprint and row count, its columns are the same, and
  // its rows are still those the labelled copy wrote, no more and no fewer
  // (one scan of the table, done once and remembered).
  bool holds(const reader::TableInfo& table);

 private:
  struct Label {
    std::string fingerprint;
    std::int64_t rows = 0;
    std::string xmin;
  };
  struct Entry {
    std::optional<Label> label;
    std::vector<std::string> columns;
    std::optional<bool> intact;  // the rows are the labelled copy's
  };
  void collect();
  bool intact(const std::string& name, Entry& entry);

  pg::Connection& conn_;
  std::string schema_;
  std::map<std::string, Entry> tables_;
  std::vector<std::string> checking_;  // tables whose check is under way
};

// The label a table sent with this content gets.
std::string label(const std::string& fingerprint, std::int64_t rows, const std::string& xmin);

// Uploads the snapshot's tables, read or carried over, in byte order of their
// names. A table `held` says the tenant holds already is not sent (a carried
// table must have been checked by `held` before, when it was carried); with
// no `held` every read table is sent. Each table sent is labelled. Failures
// pass up as with the plain upload above.
Totals upload(const reader::Snapshot& snapshot, pg::Connection& conn, const std::string& schema,
              Held* held, const LogFn& log = print_line, const PauseFn& pause = sleep_for);

// Receives the copy stream piece by piece.
using ChunkSink = std::function<void(std::string_view)>;

// Writes the CSV copy stream of every row `rows` yields (from its first row)
// into `sink`, in chunks of about a mebibyte; returns the number of rows.
std::int64_t write_stream(sqlite3_stmt* rows, const ChunkSink& sink);

// The shortest text that reads back as the same double: "100.0", "12.5",
// "1e-05", "1.5e+16", "inf", "-inf", "nan".
std::string format_double(double value);

}  // namespace quillfeed::upload
