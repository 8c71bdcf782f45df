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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_fn.h"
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
  int tables = 0;
  std::int64_t rows = 0;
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

// Receives the copy stream piece by piece.
using ChunkSink = std::function<void(std::string_view)>;

// Writes the CSV copy stream of every row `rows` yields (from its first row)
// into `sink`, in chunks of about a mebibyte; returns the number of rows.
std::int64_t write_stream(sqlite3_stmt* rows, const ChunkSink& sink);

// The shortest text that reads back as the same double: "100.0", "12.5",
// "1e-05", "1.5e+16", "inf", "-inf", "nan".
std::string format_double(double value);

}  // namespace quillfeed::upload
