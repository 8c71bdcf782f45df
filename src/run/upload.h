// Replaces the tenant's raw tables with a snapshot's tables, all at once.
//
// Each table to be sent is created, filled with one bulk CSV copy (every
// column as text) and labelled in one transaction of its own, as a side table
// under a name no SoftTrade table can have. When all are in, one short
// transaction drops the old tables, renames the side tables into place and
// sets the run's marker row `done`: a reader sees the previous upload up to
// that commit and the new one after it, never a missing or half-filled table.
// A run that fails or dies before it leaves the raw tables as they were; its
// side tables are dropped by a later run.
//
// Rows are streamed from the snapshot into the copy in chunks, so memory stays
// flat however large a table is. The tenant needs room for a second copy of
// the tables being sent while a run is under way.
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

// How long a statement waits for a lock that other sessions hold on the
// tenant's tables (a report reading them, another PC's swap) before it gives
// up, and how often the swap tries again.
inline constexpr std::chrono::milliseconds LOCK_TIMEOUT{3000};
inline constexpr int SWAP_TRIES = 4;
// The pause after a swap try is this times the try's number, plus up to half
// of that again at random, so that two PCs waiting on each other drift apart.
inline constexpr std::chrono::milliseconds SWAP_PAUSE_STEP{2000};

// Side tables are named SIDE_PREFIX, the run's marker id, the attempt and a
// number; SoftTrade tables are always stem__table.
inline constexpr const char* SIDE_PREFIX = "qf_side_";

// The line a run ends its attempt with when the old tables stayed in use.
inline constexpr const char* BUSY = "the tenant's tables were kept busy by other sessions";

// The swap could not have the old tables to itself within its tries.
class TablesBusy : public std::runtime_error {
 public:
  TablesBusy() : std::runtime_error(BUSY) {}
};

// Another run put other content in place of a table this run found unchanged
// and so did not send; a new attempt reads and checks again.
class TablesChanged : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Totals {
  int tables = 0;  // every table of the snapshot, sent or not
  std::int64_t rows = 0;
  int sent = 0;            // the tables sent this time
  std::int64_t bytes = 0;  // copy data sent, retried attempts included
};

// Waits between attempts; tests pass one that records the pauses.
using PauseFn = std::function<void(std::chrono::milliseconds)>;

void print_line(const std::string& line);  // to standard output
void sleep_for(std::chrono::milliseconds pause);

// The run an upload belongs to.
struct RunInfo {
  std::int64_t id = 0;  // its marker row: names its side tables
  int attempt = 1;
  std::string host;  // the PC's host name, as in its marker rows
  int abandoned_minutes = 45;
};

// The name of the run's `number`th side table.
std::string side_name(const RunInfo& run, std::size_t number);

// Sets the run's marker row `done` with these totals; called inside the swap's
// transaction, so the row and the tables it describes appear together.
using FinishFn = std::function<void(const Totals&)>;

// Called at fixed points of the upload ("copied <table>" once that side table
// is in, "swapping" inside the swap's transaction with the old tables dropped
// and the new ones renamed, before the marker row is set): the agent's tests
// hold a run there.
using CheckpointFn = std::function<void(const std::string&)>;

struct Options {
  LogFn log = print_line;
  PauseFn pause = sleep_for;
  std::chrono::milliseconds lock_timeout = LOCK_TIMEOUT;
  int swap_tries = SWAP_TRIES;
  std::chrono::milliseconds swap_pause = SWAP_PAUSE_STEP;
  CheckpointFn checkpoint;
};

// What the tenant's schema holds of the tables earlier uploads labelled: each
// table sent with a known fingerprint gets a comment naming its content, its
// row count and the transaction that copied its rows, and a guard: a
// statement trigger that removes the comment at the first insert, update,
// delete or truncate of any session. Dropping or re-creating the table loses
// the comment too, and changing its columns shows in the check, so such a
// table is sent again. Checking a guarded table reads the catalog only: the
// cost is per table, however many rows it holds.
class Held {
 public:
  // Reads the labels and guards of the schema's tables in one query. A check
  // that waits longer than `lock_timeout` for a table another session holds
  // counts that table as changed.
  Held(pg::Connection& conn, const std::string& schema,
       std::chrono::milliseconds lock_timeout = LOCK_TIMEOUT);
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // True when the tenant's table holds exactly `table`'s content: its label
  // names the same fingerprint and row count, its columns are the same names,
  // all plain text, with no dropped column left behind, and it is guarded
  // with no table inheriting from it. A labelled table without a guard (sent
  // by an earlier agent version, or its trigger dropped) is scanned once,
  // under a lock that keeps writers out, for rows the labelled copy did not
  // write, and guarded in the same transaction when it has none. Checked
  // once and remembered; while the connection is closed, a table not checked
  // before does not count as held.
  bool holds(const snapshot::TableInfo& table);

  // Which table the tenant held under this name when the labels were read
  // (its object id and label), so a swap can tell that it is still the one
  // checked; "" for a name it did not hold.
  std::string identity(const std::string& name) const;

 private:
  struct Label {
    std::string fingerprint;
    std::int64_t rows = 0;
    std::string xmin;
  };
  struct Entry {
    std::string oid;
    std::string comment;
    std::optional<Label> label;
    std::vector<std::string> columns;
    bool plain = true;           // every column text, none dropped
    bool guarded = false;        // the guard in place, nothing inheriting
    std::optional<bool> intact;  // the rows are the labelled copy's
  };
  bool intact(const std::string& name, Entry& entry);

  pg::Connection& conn_;
  std::string schema_;
  std::chrono::milliseconds lock_timeout_;
  std::map<std::string, Entry> tables_;
};

// The label a table sent with this content gets.
std::string label(const std::string& fingerprint, std::int64_t rows, const std::string& xmin);

// Uploads the snapshot's tables, read or carried over, in byte order of their
// names, and puts them in place together with the run's `done` row (set by
// `finish`). A table `held` says the tenant holds already is not sent (a
// carried table must have been checked by `held` before, when it was
// carried); with no `held` every read table is sent. Each table sent is
// labelled. Side tables that dead runs left are dropped first.
//
// Connection-level failures (pg::ConnectionError) pass up at once; a table
// whose other failures persist after ATTEMPTS tries passes up its last
// failure; a swap that finds the old tables in use after its tries throws
// TablesBusy. Whatever fails, the raw tables stay as they were.
//
// A run whose swap comes after a later-started run's `done` row does not put
// its older read over that one: it drops its side tables and still ends done.
Totals upload(const snapshot::Snapshot& snapshot, pg::Connection& conn, const std::string& schema,
              const RunInfo& run, Held* held, const FinishFn& finish, const Options& options = {});

// Receives the copy stream piece by piece.
using ChunkSink = std::function<void(std::string_view)>;

// Writes the CSV copy stream of every row `rows` yields (from its first row)
// into `sink`, in chunks of about a mebibyte; returns the number of rows.
std::int64_t write_stream(sqlite3_stmt* rows, const ChunkSink& sink);

}  // namespace quillfeed::upload
