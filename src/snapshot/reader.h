// Reads a SoftTrade company folder into a snapshot: an in-memory SQLite
// database holding a fixed list of tables from the master files and from every
// year's transaction files. The live files are never opened: each one is first
// copied into a private temporary folder and only the copy is read, through the
// Access ODBC driver when one is installed, otherwise through jetcask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "jetcask/jetcask.h"
#include "platform/log_fn.h"
#include "snapshot/copies.h"
#include "snapshot/image.h"
#include "snapshot/values.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quillfeed::snapshot {

// The stems and tables read, in the order they are read.
struct PlanStep {
  std::string stem;
  std::vector<std::string> tables;
};
std::vector<PlanStep> plan(const std::vector<int>& years);

// The years of the STTranNN/ACTranNN files among these file names, ascending.
std::vector<int> years_in(const std::vector<std::string>& file_names);

// "ACTran24" (any case) -> "AcTran24"; every other stem unchanged.
std::string normalise_stem(std::string_view stem);

// A read-only ODBC connection to one file (see odbc.h).
class OdbcConnection;

// The two ways a file is read: through the Access ODBC driver, or by the
// jetcask parser.
enum class Engine { odbc, parser };

// Which name of an engine: the one the run's state file keeps and compares
// ("odbc", "parser"), or the one a probe shows ("odbc", "jetcask").
enum class EngineText { stored, shown };
constexpr std::string_view engine_name(Engine engine, EngineText text = EngineText::stored) {
  if (engine == Engine::odbc) return "odbc";
  return text == EngineText::stored ? "parser" : "jetcask";
}

// The memory parsers read whole files into, kept from one file to the next:
// a file read into memory already in use costs no fresh pages that the
// system first has to clear. One idle buffer at most is kept, and let go
// when the next file does not fit it well (larger, or under half its size).
// Copies share what they keep.
class FileBuffers {
 public:
  FileBuffers();
  // `size` bytes, left unfilled, that come back here when let go.
  std::shared_ptr<std::byte> operator()(std::size_t size) const;

 private:
  struct Idle;
  std::shared_ptr<Idle> idle_;
};

// One way to read one file: its ODBC connection, or jetcask on its path (the
// parser is built at the first read and kept until the source goes).
class Src {
 public:
  // `path` names the file the connection reads, for the run log.
  static Src odbc(std::unique_ptr<OdbcConnection> connection, std::filesystem::path path = {});
  // The parser reads the file into memory from `buffers` when given.
  static Src parser(std::filesystem::path path, std::optional<FileBuffers> buffers = {});
  Src(Src&&) noexcept;
  Src& operator=(Src&&) noexcept;
  ~Src();

  Engine kind() const;
  const std::filesystem::path& path() const { return path_; }
  // For tests: whether the parser has been built yet.
  bool parser_built() const { return parser_ != nullptr; }

  // Why the last read or measure gave nothing: the error that stopped it, or
  // empty when there was none (a table the file lacks, or a good read).
  const std::string& error() const { return error_; }
  // What the last scan stepped over as damaged (the parser's damage to the
  // table, the catalog and the table's properties; the rows and values the
  // driver refused). Empty after a clean scan.
  const jetcask::DamageSummary& damage() const { return damage_; }
  // What building the parser stepped over, per table ("MSysObjects" for the
  // file's catalog).
  const jetcask::DamageTally& built_damage() const { return built_; }

  // The table's columns and rows, or nothing when this source cannot give
  // them (a table the file lacks among the reasons). Never throws.
  std::optional<TableData> read(const std::string& table);

  // The same read handed to `sink` row by row; nothing when the source gives
  // no columns (the sink may then hold part of the rows). Never throws.
  std::optional<Score> scan(const std::string& table, RowSink& sink);
  // The score of a read without keeping its values.
  std::optional<Score> measure(const std::string& table);

 private:
  Src();
  bool build_parser();
  std::optional<Score> scan_parser(const std::string& table, RowSink& sink);

  std::unique_ptr<OdbcConnection> handle_;
  std::filesystem::path path_;
  std::optional<FileBuffers> buffers_;
  std::unique_ptr<jetcask::Jetcask> parser_;
  jetcask::DamageTally built_;  // what building the parser stepped over
  std::string error_;
  jetcask::DamageSummary damage_;
};

// The sources over the copies of a stem's files (.mdb, .Imp, .tmp, those that
// exist): for each, the ODBC source of an .mdb when the driver opens it, then
// the parser (reading into `buffers` when given). Possibly empty.
std::vector<Src> open_copies(const std::vector<Copy>& copies,
                             const std::optional<FileBuffers>& buffers = {});

// The most complete read of a table over the sources, or nothing.
std::optional<TableData> table_rows(std::vector<Src>& sources, const std::string& table);
// The same, handed to `sink`: the source whose read the sink holds, or null
// when no source gave columns.
const Src* table_rows(std::vector<Src>& sources, const std::string& table, RowSink& sink);

// A failure of the snapshot database itself.
class SnapshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A prepared statement of a snapshot database, finalized on every path. SQL
// that does not prepare throws SnapshotError with the database's message.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// `name` as an SQLite identifier, in double quotes.
std::string quoted(const std::string& name);

// Steps the statement to its next row; false at the end. A failure throws
// SnapshotError with the database's message.
bool step(sqlite3_stmt* statement);

// One table of a snapshot: read into the database this time, or carried over
// from an earlier run whose files were the same bytes.
struct TableInfo {
  std::string name;  // "STTran24__SIHdr"
  std::string stem;  // the file stem it comes from, as planned ("STTran24")
  std::int64_t rows = 0;
  std::string fingerprint;  // of the columns and values (see fingerprint.h)
  std::string columns;      // the fingerprint of the column names alone
  // For an invoice table: its newest SIDate, as its first 10 characters.
  std::optional<std::string> newest_date;
  bool carried = false;  // true: not in db(), taken from an earlier run
};

// A table read with damage stepped over: what could be read is in the
// snapshot, the rest is counted here.
struct DamagedTable {
  std::string name;  // "STMast__Item"
  std::string file;  // the file it was read from ("STMast.mdb", "STMast.mdb (ODBC)")
  jetcask::DamageSummary damage;
  // "STMast__Item (1 row left out)"
  std::string text() const { return name + " (" + damage.counts() + ")"; }
  // "STMast__Item - 1 row left out (STMast.mdb: page 213, row 1: column count 0)"
  std::string line() const {
    return name + " - " + damage.counts() + " (" + file + ": " + damage.first_reason + ")";
  }
};

// The files one stem was read from this time.
struct StemFiles {
  std::string stem;                            // as planned ("ACTran24")
  std::map<std::string, std::string> digests;  // file name -> digest of its copy
  // odbc when an Access driver is installed for the .mdb, else parser.
  Engine engine = Engine::parser;
  // Every table it supplies was read, none with damage (set once read); only
  // such files are carried over by a later run.
  bool complete = false;
};

// Asked once per stem before its files are read: the tables an earlier run
// read from these very files (and that the tenant still holds), to carry
// over instead of reading; nothing to read them.
using Reuse = std::function<std::optional<std::vector<TableInfo>>(const StemFiles&)>;

// Asked for each table of a stem whose files are read: the table of that name
// an earlier run read from the stem (`stem` as planned, `table` as named in
// the snapshot) and that the tenant still holds; nothing when there is none.
// Such a table is first only fingerprinted: when its read is clean and gives
// that very content it is carried over as it stands, not stored in db(); only
// otherwise is it read again into the snapshot.
using Known =
    std::function<std::optional<TableInfo>(const std::string& stem, const std::string& table)>;

// An open in-memory snapshot database, closed when this goes.
class Snapshot {
 public:
  Snapshot();  // a new, empty in-memory database
  ~Snapshot();
  Snapshot(Snapshot&& other) noexcept;
  Snapshot& operator=(Snapshot&& other) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  sqlite3* db() const { return db_; }
  // The years found in the folder, ascending.
  const std::vector<int>& years() const { return years_; }
  // Tables created and rows inserted by build_sqlite.
  int tables() const { return tables_; }
  std::int64_t rows() const { return rows_; }
  // The tables that every source failed to read, each as "STTran25__SIHdr
  // (STTran25.mdb: <error>)", in the order they were tried.
  const std::vector<std::string>& unread() const { return unread_; }
  // The tables read with damage stepped over, in the order they were read.
  const std::vector<DamagedTable>& damaged() const { return damaged_; }
  // Every table with rows, read or carried, in the order they were taken.
  const std::vector<TableInfo>& table_info() const { return info_; }
  // Every stem found, with the digests of its files.
  const std::vector<StemFiles>& stems() const { return stems_; }
  // The newest invoice date over every year's invoice table, read or carried.
  std::optional<std::string> newest_date() const;
  void close();

  // Adds a table as a read of `stem` would, for tests and benchmarks that
  // need a snapshot without a company folder. A table without rows is left
  // out, as in a read.
  // `next` fills in one row at a time and returns false after the last.
  using NextRow = std::function<bool(std::vector<Value>&)>;
  void add(const std::string& name, const std::string& stem,
           const std::vector<std::string>& columns, const NextRow& next);

 private:
  friend Snapshot build_sqlite(const std::filesystem::path&, const LogFn&, const Reuse&,
                               const CopyOptions&, const Known&);
  // Where the tables are written; db_ reads them from it once installed.
  DatabaseImage image_;
  sqlite3* db_ = nullptr;
  std::vector<int> years_;
  int tables_ = 0;
  std::int64_t rows_ = 0;
  std::vector<std::string> unread_;
  std::vector<DamagedTable> damaged_;
  std::vector<TableInfo> info_;
  std::vector<StemFiles> stems_;
};

// Builds the snapshot of a company folder. Unreadable files and tables are
// left out, each unreadable table logged and listed in unread(); a folder that
// cannot be listed and any error of the snapshot database throw. `reuse`, when
// given, may carry a stem's tables over instead of reading its files: it is
// asked with the digests of the files read in place, and only the stems it
// declines are copied and read. A stem whose file keeps changing while it is
// copied (see copy_stable) is left unread, each of its tables listed with the
// reason "STTran26.mdb kept changing while it was copied". `known`, when
// given, lets the tables of a stem that is read be carried over one by one
// (see Known).
Snapshot build_sqlite(const std::filesystem::path& folder, const LogFn& out,
                      const Reuse& reuse = {}, const CopyOptions& copying = {},
                      const Known& known = {});

// The files build_sqlite reads in place, in the order it reads them, so that
// a caller can have them read ahead (see ReadAhead). Throws when the folder
// cannot be listed.
std::vector<std::filesystem::path> source_files(const std::filesystem::path& folder);

// What probe tells about a folder.
struct ProbeResult {
  bool ok = false;
  std::optional<Engine> engine;
  std::int64_t tables = 0;
  std::int64_t rows = 0;
  std::optional<std::string> data_to;  // YYYY-MM-DD
  std::string folder;
  std::optional<std::string> error;
  std::vector<DamagedTable> damaged;
};

// The engine the probe read with as it is shown ("odbc", "jetcask"), or "".
inline std::string engine_text(const ProbeResult& result) {
  return result.engine ? std::string(engine_name(*result.engine, EngineText::shown)) : "";
}

// Reads the folder into a snapshot and reports what it held. Never throws.
ProbeResult probe(const std::string& folder, const LogFn& out) noexcept;

}  // namespace quillfeed::snapshot
