/*
 * Builds an in-memory SQLite snapshot of a company folder and reports on it. `build_sqlite` takes
 * the years from the folder's file names and plans the stems. It digests every stem's files in
 * place, then asks `reuse` about each stem and copies only the files it declines. It opens sources
 * over the copies and, for each planned table, has `table_rows` pick the fullest read and stream
 * it into a `TableWriter` over the snapshot's image. The image is installed into `db_` only after
 * all writes, and invoice dates are read back from it. `probe` runs the same build without reuse
 * and turns every exception into an error text.
 */
#include "snapshot/reader.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <set>
#include <utility>

#include "platform/platform.h"
#include "platform/text.h"
#include "snapshot/copies.h"
#include "snapshot/fingerprint.h"
#include "snapshot/odbc.h"
#include "snapshot/table_writer.h"

namespace fs = std::filesystem;

namespace quillfeed::snapshot {
namespace {

// `probe` cuts an exception's message to this many characters before it becomes
// `ProbeResult::error`.
constexpr std::size_t PROBE_ERROR_LIMIT = 300;
constexpr const char* NO_FOLDER = "That folder does not exist or is not readable.";
constexpr const char* NO_MDB =
    "No SoftTrade .mdb files in that folder. Pick the company folder itself, e.g. "
    "...\\ZUVO\\001.";
constexpr const char* NO_TABLES = "The files opened but no tables could be read.";

const std::vector<std::string> MASTER_TABLES = {
    "Account", "AcInfo", "AcGstRegDetail", "Station", "GstItemType", "GlOs", "Company"};
const std::vector<std::string> STOCK_TABLES = {"Item"};
const std::vector<std::string> SALES_TABLES = {"SIHdr", "SIDtl", "Stock", "RcHdr", "RcDtl1"};
const std::vector<std::string> LEDGER_TABLES = {"AcBal", "GstTranDtl", "GRLedger"};
// The order here sets the order of a stem's files in `read_stem` and `source_files`. Through the
// copies, it also sets the order of the sources, so an .mdb source always comes first.
const char* const VARIANTS[] = {".mdb", ".Imp", ".tmp"};

// 5 gives "05", so `plan({5})` names the stem "STTran05".
std::string two_digits(int n) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", n);
  return text;
}

// The `directory_iterator` here takes no error code, so a folder that cannot be listed throws
// `std::filesystem::filesystem_error`.
std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// Windows file names match without case.
bool ends_with_mdb(const std::string& name) {
  // Elsewhere the suffix must be exactly lower-case ".mdb".
  if (!platform::WINDOWS) return name.ends_with(".mdb");
  return name.size() >= 4 && text::lower(name.substr(name.size() - 4)) == ".mdb";
}

// Matches "sttran24__sihdr" in any case: 6 letters, 2 digits and "__sihdr" make the 15 characters
// checked.
bool is_invoice_table(const std::string& name) {
  std::string l = text::lower(name);
  return l.size() == 15 && l.starts_with("sttran") &&
         std::isdigit(static_cast<unsigned char>(l[6])) &&
         std::isdigit(static_cast<unsigned char>(l[7])) && l.substr(8) == "__sihdr";
}

// Leaves out SQLite's own tables. A stepping error ends the list silently, while a prepare failure
// throws from `Statement`.
std::vector<std::string> snapshot_tables(sqlite3* db) {
  Statement s(db,
              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  std::vector<std::string> names;
  while (sqlite3_step(s.get()) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  return names;
}

// The single value of a query, as text; nothing for null or a failure.
std::optional<std::string> scalar_text(sqlite3* db, const std::string& sql) {
  // `sqlite3_finalize` accepts a null statement, so a failed prepare needs no separate path.
  sqlite3_stmt* s = nullptr;
  std::optional<std::string> out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  return out;
}

}  // namespace

// A throwing constructor gets no destructor call, so the half-prepared statement is finalized here
// before the throw.
Statement::Statement(sqlite3* db, const std::string& sql) {
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
    std::string text = sqlite3_errmsg(db);
    sqlite3_finalize(stmt_);
    throw SnapshotError(text);
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // An embedded quote is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

bool step(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any result other than a row or done, such as busy or a constraint failure, is reported as an
  // error.
  throw SnapshotError(sqlite3_errmsg(sqlite3_db_handle(statement)));
}

// Masters come first, then each year's sales and ledger stems: years {24, 25} give AcMast, STMast,
// STTran24, ACTran24, STTran25, ACTran25.
std::vector<PlanStep> plan(const std::vector<int>& years) {
  std::vector<PlanStep> steps = {{"AcMast", MASTER_TABLES}, {"STMast", STOCK_TABLES}};
  for (int year : years) {
    steps.push_back({"STTran" + two_digits(year), SALES_TABLES});
    steps.push_back({"ACTran" + two_digits(year), LEDGER_TABLES});
  }
  return steps;
}

std::vector<int> years_in(const std::vector<std::string>& file_names) {
  std::set<int> years;
  for (const auto& name : file_names) {
    std::string l = text::lower(name);
    // Only names of exactly 12 characters, such as "sttran24.mdb", can pass. The set keeps each
    // year once even when several files carry it, so STTran24.mdb and ACTran24.Imp yield a single
    // 24.
    if (l.size() != 12 || !(l.starts_with("sttran") || l.starts_with("actran"))) continue;
    if (!std::isdigit(static_cast<unsigned char>(l[6])) ||
        !std::isdigit(static_cast<unsigned char>(l[7])) || l[8] != '.')
      continue;
    std::string ext = l.substr(9);
    if (ext != "mdb" && ext != "imp" && ext != "tmp") continue;
    years.insert((l[6] - '0') * 10 + (l[7] - '0'));
  }
  return {years.begin(), years.end()};
}

std::string normalise_stem(std::string_view stem) {
  // Only the first six characters are rewritten: "actran24" becomes "AcTran24".
  if (stem.size() >= 6 && text::lower(std::string(stem.substr(0, 6))) == "actran")
    return "AcTran" + std::string(stem.substr(6));
  return std::string(stem);
}

std::vector<Src> open_copies(const std::vector<Copy>& copies,
                             const std::optional<FileBuffers>& buffers) {
  std::vector<Src> sources;
  for (const auto& copy : copies) {
    // The extension is compared exactly, so only a ".mdb" copy is tried over ODBC. Every copy also
    // gets a parser source, so an .mdb can appear twice with the ODBC source first.
    if (copy.path.extension() == ".mdb")
      if (auto connection = odbc(copy.path))
        sources.push_back(Src::odbc(std::move(connection), copy.path));
    sources.push_back(Src::parser(copy.path, buffers));
  }
  return sources;
}

// An ODBC source that scans wins at once. The first parser source with a score scans straight into
// the sink, and later parser sources are only measured. A later source replaces the best only with
// a strictly higher score, so ties keep the earlier one.
const Src* table_rows(std::vector<Src>& sources, const std::string& table, RowSink& sink) {
  std::optional<Score> best;
  Src* best_source = nullptr;
  bool best_in_sink = false;
  for (auto& source : sources) {
    if (source.kind() == Engine::odbc) {
      if (source.scan(table, sink)) return &source;
      // A failed scan may have left part of its rows in the sink.
      sink.restart();
      continue;
    }
    if (!best) {
      best = source.scan(table, sink);
      if (best) {
        best_source = &source;
        best_in_sink = true;
      } else {
        sink.restart();
      }
      continue;
    }
    auto score = source.measure(table);
    if (score && *score > *best) {
      best = score;
      best_source = &source;
      best_in_sink = false;
    }
  }
  if (!best) return nullptr;
  if (best_in_sink) return best_source;
  // The sink still holds the first parser read, so it is emptied before the better source is
  // scanned again.
  sink.restart();
  if (best_source->scan(table, sink)) return best_source;
  // When that second scan fails, null is returned with the sink emptied.
  sink.restart();
  return nullptr;
}

std::optional<TableData> table_rows(std::vector<Src>& sources, const std::string& table) {
  TableCollector collector;
  if (!table_rows(sources, table, collector)) return std::nullopt;
  return std::move(collector.data);
}

namespace {

// How many files the sources read: a file's ODBC and parser sources are one.
std::size_t variants(const std::vector<Src>& sources) {
  // The ODBC and parser sources of one .mdb share a path, so they count as one file. Callers name
  // the chosen source only when there is more than one file.
  std::set<fs::path> files;
  for (const auto& source : sources) files.insert(source.path());
  return files.size();
}

// "STTran24.Imp", with " (ODBC)" for the driver's read of a file.
std::string source_label(const Src& source) {
  std::string label = platform::path_to_utf8(source.path().filename());
  if (source.kind() == Engine::odbc) label += " (ODBC)";
  return label;
}

// "STTran25.mdb: <error>; STTran25.Imp: <error>" over the sources whose read
// failed with an error; empty when none did (the table is in no file).
std::string read_failures(const std::vector<Src>& sources) {
  std::string text;
  for (const auto& source : sources)
    if (!source.error().empty())
      text += (text.empty() ? "" : "; ") + source_label(source) + ": " + source.error();
  return text;
}

}  // namespace

Snapshot::Snapshot() {
  // Nothing reads SQLite's memory statistics; keeping them costs a lock per
  // allocation. Only possible before SQLite's first use in the process.
  static const int no_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)no_statistics;
  // One thread uses a snapshot at a time, so SQLite's own locking is not needed.
  if (sqlite3_open_v2(":memory:", &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // `sqlite3_open_v2` can hand back a handle even on failure, so its message is taken before
    // that handle is closed.
    std::string text = db_ ? sqlite3_errmsg(db_) : "cannot open an in-memory database";
    sqlite3_close(db_);
    db_ = nullptr;
    throw SnapshotError(text);
  }
}

Snapshot::~Snapshot() { close(); }

// `other.db_` is set to null so that the moved-from snapshot's destructor does not close the
// database now owned here.
Snapshot::Snapshot(Snapshot&& other) noexcept
    : image_(std::move(other.image_)),
      db_(std::exchange(other.db_, nullptr)),
      years_(std::move(other.years_)),
      tables_(other.tables_),
      rows_(other.rows_),
      unread_(std::move(other.unread_)),
      damaged_(std::move(other.damaged_)),
      info_(std::move(other.info_)),
      stems_(std::move(other.stems_)) {}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    // The database already held here is closed before it is replaced; the self-move check keeps it
    // from closing its own.
    close();
    image_ = std::move(other.image_);
    db_ = std::exchange(other.db_, nullptr);
    years_ = std::move(other.years_);
    tables_ = other.tables_;
    rows_ = other.rows_;
    unread_ = std::move(other.unread_);
    damaged_ = std::move(other.damaged_);
    info_ = std::move(other.info_);
    stems_ = std::move(other.stems_);
  }
  return *this;
}

void Snapshot::close() {
  // `sqlite3_close_v2` defers the actual close until any unfinalized statements are finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

std::optional<std::string> Snapshot::newest_date() const {
  std::optional<std::string> newest;
  for (const auto& table : info_)
    if (table.newest_date && (!newest || *table.newest_date > *newest)) newest = table.newest_date;
  return newest;
}

namespace {

// The newest SIDate of an invoice table of the snapshot, as its first 10
// characters; nothing for another table or one without dates.
std::optional<std::string> newest_invoice_date(sqlite3* db, const std::string& table) {
  if (!is_invoice_table(table)) return std::nullopt;
  auto date = scalar_text(db, "SELECT max(\"SIDate\") FROM " + quoted(table));
  if (!date || date->empty()) return std::nullopt;
  // A value such as "2024-03-31 00:00:00" is cut to "2024-03-31".
  return date->substr(0, 10);
}

// A stem's files as they lie in the folder, each read in place once.
struct LiveStem {
  std::vector<fs::path> files;  // in the order of VARIANTS
  std::vector<Reading> readings;
  StemFiles named;  // the digests of those readings
};

LiveStem read_stem(const fs::path& folder, const std::string& stem, const CopyOptions& copying) {
  // The stem starts as parser with complete set to false; `engine` becomes odbc only when an .mdb
  // exists and a driver is installed.
  LiveStem live{{}, {}, {stem, {}, Engine::parser, false}};
  for (const char* extension : VARIANTS) {
    fs::path file = folder / (stem + extension);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    live.readings.push_back(read_in_place(file, copying));
    live.named.digests[platform::path_to_utf8(file.filename())] =
        live.readings.back().still() ? live.readings.back().digest : "";
    if (std::string_view(extension) == ".mdb" && odbc_installed()) live.named.engine = Engine::odbc;
    live.files.push_back(std::move(file));
  }
  return live;
}

// What one stem gives this run: its tables carried over from an earlier run,
// copies to read, or the reason it cannot be read.
struct StemPlan {
  std::optional<std::vector<TableInfo>> carried;
  std::vector<Copy> copies;
  std::string changing;  // "STTran26.mdb kept changing while it was copied; ..."
  StemFiles files;
};

StemPlan plan_stem(LiveStem live, const Reuse& reuse, const CopyOptions& copying,
                   const LogFn& out) {
  StemPlan plan;
  plan.files = std::move(live.named);
  // A stem without files gets an empty plan with no copies, and `build_sqlite` skips it.
  if (live.files.empty()) return plan;
  if (reuse) {
    plan.carried = reuse(plan.files);
    if (plan.carried) return plan;
  }
  for (std::size_t i = 0; i < live.files.size(); ++i) {
    // The readings taken in place are moved into the copies, so `live` must not be used again
    // afterwards.
    Copy copy = copy_stable(live.files[i], std::move(live.readings[i]), copying, out);
    if (!copy.changing.empty()) {
      plan.changing += (plan.changing.empty() ? "" : "; ") + copy.changing;
      continue;
    }
    // The in-place digest is replaced by the digest of the copy that will actually be read.
    plan.files.digests[platform::path_to_utf8(live.files[i].filename())] = copy.digest;
    plan.copies.push_back(std::move(copy));
  }
  return plan;
}

// The source whose clean read of `table` holds exactly `earlier`'s columns
// and rows, or null. Only fingerprints are taken: nothing is stored.
const Src* same_content(std::vector<Src>& sources, const std::string& table,
                        const TableInfo& earlier) {
  TableFingerprint read;
  const Src* chosen = table_rows(sources, table, read);
  // Damage or an incomplete read disqualifies the source, even when the row count matches.
  if (!chosen || !chosen->damage().empty() || !read.whole() || read.rows() != earlier.rows)
    return nullptr;
  auto [content, columns] = read.fingerprints();
  // An empty earlier fingerprint never matches, so such a table is always read again.
  if (earlier.fingerprint.empty() || content != earlier.fingerprint || columns != earlier.columns)
    return nullptr;
  return chosen;
}

}  // namespace

void Snapshot::add(const std::string& name, const std::string& stem,
                   const std::vector<std::string>& columns, const NextRow& next) {
  std::int64_t rows = 0;
  std::pair<std::string, std::string> prints;
  try {
    TableWriter writer(image_, name);
    writer.columns(columns);
    std::vector<Value> row(columns.size());
    while (next(row)) writer.row_of(row);
    rows = writer.commit();
    prints = writer.fingerprints();
  } catch (...) {
    // The image is installed whether writing succeeded or threw, so `db_` never reads a stale
    // image.
    image_.install(db_);  // writing may have moved the image the database reads
    throw;
  }
  image_.install(db_);
  // A table without rows is neither counted nor listed, as in `build_sqlite`.
  if (rows == 0) return;
  ++tables_;
  rows_ += rows;
  info_.push_back({name, stem, rows, std::move(prints.first), std::move(prints.second),
                   newest_invoice_date(db_, name), false});
}

std::vector<fs::path> source_files(const fs::path& folder) {
  std::vector<fs::path> files;
  // Uses the same planning and variant order as `build_sqlite`, so read-ahead follows the order of
  // `read_stem`.
  for (const auto& step : plan(years_in(file_names(folder))))
    for (const char* extension : VARIANTS) {
      fs::path file = folder / (step.stem + extension);
      std::error_code ec;
      if (fs::is_regular_file(file, ec)) files.push_back(std::move(file));
    }
  return files;
}

Snapshot build_sqlite(const fs::path& folder, const LogFn& out, const Reuse& reuse,
                      const CopyOptions& copying, const Known& known) {
  Snapshot snapshot;
  snapshot.years_ = years_in(file_names(folder));

  // Every file's digest is taken in place before anything is asked or read:
  // a caller deciding what to carry over may have the server checking
  // meanwhile. Only files whose bytes differ from the last upload's are then
  // copied (and only copies that match the file as it stood) and read.
  const auto steps = plan(snapshot.years_);
  // All stems are digested before `reuse` is asked about any of them, and only then are copies
  // made.
  std::vector<LiveStem> live;
  for (const auto& step : steps) live.push_back(read_stem(folder, step.stem, copying));
  std::vector<StemPlan> planned;
  for (auto& stem : live) planned.push_back(plan_stem(std::move(stem), reuse, copying, out));

  // One buffer set serves every stem, so memory left by one file's parser can hold the next file.
  const FileBuffers file_buffers;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    auto& stem_plan = planned[i];
    StemFiles& files = stem_plan.files;
    if (stem_plan.carried) {
      for (auto& table : *stem_plan.carried) {
        table.carried = true;
        ++snapshot.tables_;
        snapshot.rows_ += table.rows;
        snapshot.info_.push_back(std::move(table));
      }
      // A carried stem counts as complete, so a later run may carry it again.
      files.complete = true;
      snapshot.stems_.push_back(std::move(files));
      if (out) out("  " + step.stem + ": same files as at the last upload - not read again");
      continue;
    }
    std::string stem = normalise_stem(step.stem);
    if (!stem_plan.changing.empty()) {
      // Another copy of the stem may lie beside it, but none of its tables is
      // taken from a file that could not be copied whole: the tenant keeps
      // what it holds.
      for (const auto& table : step.tables) {
        // Every planned table of the stem is listed as unread with the joined reasons, even those
        // another copy might have supplied.
        snapshot.unread_.push_back(stem + "__" + table + " (" + stem_plan.changing + ")");
        if (out) out("  could not read " + snapshot.unread_.back());
      }
      snapshot.stems_.push_back(std::move(files));
      continue;
    }
    const auto& copies = stem_plan.copies;
    if (copies.empty()) {
      // Such a stem is not added to `stems()`.
      if (out) out("  (skip " + step.stem + " - not found/locked)");
      continue;
    }
    auto sources = open_copies(copies, file_buffers);
    // Counts taken before the stem, used to tell whether this stem added any unread or damaged
    // entry.
    const std::size_t unread_before = snapshot.unread_.size();
    const std::size_t damaged_before = snapshot.damaged_.size();
    for (const auto& table : step.tables) {
      const std::string name = stem + "__" + table;
      // A table the tenant holds is most often unchanged even in a file that
      // changed: fingerprinting its read costs far less than storing it. One
      // that changed is read a second time, into the snapshot.
      if (auto earlier = known ? known(step.stem, name) : std::nullopt) {
        if (const Src* same = same_content(sources, table, *earlier)) {
          // `known` names the table's stem, but the carried entry is given the planned stem.
          earlier->stem = step.stem;
          earlier->carried = true;
          ++snapshot.tables_;
          snapshot.rows_ += earlier->rows;
          snapshot.info_.push_back(std::move(*earlier));
          if (variants(sources) > 1 && out) out("  " + name + ": read from " + source_label(*same));
          if (out) out("  " + name + ": same rows as at the last upload - not stored");
          continue;
        }
      }
      TableWriter writer(snapshot.image_, name);
      const Src* chosen = table_rows(sources, table, writer);
      // The commit happens even when no source gave columns; a result of zero rows leaves the
      // table uncounted.
      std::int64_t rows = writer.commit();
      if (rows > 0) {
        ++snapshot.tables_;
        snapshot.rows_ += rows;
        auto [content, columns] = writer.fingerprints();
        snapshot.info_.push_back(
            {name, step.stem, rows, std::move(content), std::move(columns), std::nullopt, false});
      }
      if (chosen && variants(sources) > 1 && out)
        out("  " + name + ": read from " + source_label(*chosen));
      if (chosen && !chosen->damage().empty()) {
        snapshot.damaged_.push_back({name, source_label(*chosen), chosen->damage()});
        if (out) out("  damaged: " + snapshot.damaged_.back().line());
      }
      if (!chosen) {
        auto failures = read_failures(sources);
        // No failure text means no file has the table, so it is not counted as unread.
        if (failures.empty()) continue;
        snapshot.unread_.push_back(name + " (" + failures + ")");
        if (out) out("  could not read " + snapshot.unread_.back());
      }
    }
    // Rows lost from a file's catalog can hide whole tables: told once per file.
    for (const auto& source : sources) {
      // Catalog damage is recorded from every source once per stem, after all of its tables have
      // been tried.
      jetcask::DamageSummary catalog = source.built_damage().of("MSysObjects");
      if (catalog.empty()) continue;
      snapshot.damaged_.push_back({stem + "__MSysObjects", source_label(source), catalog});
      if (out) out("  damaged: " + snapshot.damaged_.back().line());
    }
    // A stem with any unread or damaged table stays incomplete, so a later run reads it again.
    files.complete =
        snapshot.unread_.size() == unread_before && snapshot.damaged_.size() == damaged_before;
    snapshot.stems_.push_back(std::move(files));
  }
  sqlite3* db = snapshot.db();
  // Tables written through `image_` are visible to `db` only after this install. Carried tables
  // are not in `db`, so only read tables get their dates here.
  snapshot.image_.install(db);
  for (auto& table : snapshot.info_)
    if (!table.carried) table.newest_date = newest_invoice_date(db, table.name);

  std::string years;
  for (int year : snapshot.years_) years += (years.empty() ? "" : ", ") + std::to_string(year);
  if (out) out("  read " + std::to_string(snapshot.tables_) + " tables for years [" + years + "]");
  return snapshot;
}

ProbeResult probe(const std::string& folder, const LogFn& out) noexcept {
  ProbeResult result;
  try {
    result.folder = folder;
    const fs::path path = platform::path_from_utf8(folder);
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(path, ec)) {
      result.error = NO_FOLDER;
      return result;
    }
    std::optional<fs::path> first;
    for (const auto& entry : fs::directory_iterator(path)) {
      if (ends_with_mdb(entry.path().filename().string()) && entry.is_regular_file()) {
        first = entry.path();
        break;
      }
    }
    if (!first) {
      result.error = NO_MDB;
      return result;
    }
    // The connection is only tested and is released at once; `build_sqlite` opens its own.
    result.engine = odbc(*first) ? Engine::odbc : Engine::parser;

    // No `reuse` or `known` is passed, so every table is read and stored, and the row counts below
    // come from the database itself.
    Snapshot snapshot = build_sqlite(path, out);
    sqlite3* db = snapshot.db();
    auto tables = snapshot_tables(db);
    result.tables = static_cast<std::int64_t>(tables.size());
    for (const auto& table : tables)
      if (auto n = scalar_text(db, "SELECT count(*) FROM " + quoted(table)))
        result.rows += std::stoll(*n);

    result.data_to = snapshot.newest_date();
    result.damaged = snapshot.damaged();
    // The database is closed before returning; only values copied out of it are kept in the
    // result.
    snapshot.close();

    result.ok = result.tables > 0;
    if (!result.ok) result.error = NO_TABLES;
  } catch (const std::exception& e) {
    result.ok = false;
    result.error = text::cut(e.what(), PROBE_ERROR_LIMIT);
  } catch (...) {
    result.ok = false;
    result.error = "unknown error";
  }
  return result;
}

}  // namespace quillfeed::snapshot
