#include "run/run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "run/marker.h"
#include "run/runlog.h"
#include "run/sync_state.h"
#include "run/upload.h"
#include "snapshot/reader.h"
#include "tenant/config.h"
#include "tenant/pg.h"
#include "tenant/synckey.h"

namespace quillfeed::run {
namespace fs = std::filesystem;

namespace {

constexpr const char* SKIP_REASON =
    "another sync still held the lock; the previous run is probably frozen";
constexpr const char* ABSENT = "unknown";
constexpr const char* MIGRATION_PUT_OFF =
    "  sync_marker is in use: its status check is brought up to date by a later run";
constexpr const char* UNDEFINED_TABLE = "42P01";

// A failed attempt that is not a database or snapshot error.
class FolderNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void sleep_seconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string error_text(const std::exception& e) { return e.what(); }

// The run's log function, handed to the modules that write detail lines.
const LogFn& run_log() {
  static const LogFn fn = [](const std::string& line) { log(line); };
  return fn;
}

long long whole_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
      .count();
}

template <class T>
std::string or_dash(const std::optional<T>& value) {
  if (!value) return "-";
  if constexpr (std::is_same_v<T, std::string>)
    return *value;
  else
    return std::to_string(*value);
}

// "SoftTrade folder not found: '<folder, backslashes doubled>'".
std::string folder_not_found(const std::string& folder) {
  std::string quoted;
  for (char c : folder) {
    quoted += c;
    if (c == '\\') quoted += '\\';
  }
  return "SoftTrade folder not found: '" + quoted + "'";
}

// The whole minutes the watchdog reports for a duration: rounded half to even,
// at least 1.
int watchdog_minutes(double seconds) {
  // nearbyint rounds halves to the even neighbour in the default mode.
  return std::max(1, static_cast<int>(std::nearbyint(seconds / 60.0)));
}

// A one-shot timer on its own thread. When it fires it writes its line to the
// run-log file, queues a report and ends the process at once with status 2,
// never touching standard output, which may be what the run is stuck on.
// Cancelled by cancel() or when the handle goes.
class Watchdog {
 public:
  explicit Watchdog(double seconds);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  void cancel();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ = false;
  std::thread thread_;
};

Watchdog::Watchdog(double seconds) {
  thread_ = std::thread([this, seconds] {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return cancelled_; }))
      return;
    const std::string minutes = std::to_string(watchdog_minutes(seconds));
    log_to_file("=== WATCHDOG: no result after " + minutes +
                " minute(s) - killing this run so it cannot block the next one ===");
    queue_report("watchdog killed a run that produced no result after " + minutes +
                 " minute(s) (most likely the network died mid-upload)");
    // No cleanup: a run stuck inside a network call cannot be unwound, and the
    // system frees the lock with the process.
    std::_Exit(EXIT_WATCHDOG);
  });
}

Watchdog::~Watchdog() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

void Watchdog::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

std::unique_ptr<Watchdog> arm_watchdog(double seconds) {
  return std::make_unique<Watchdog>(seconds);
}

// True once the host name resolves for the database port; false when it never
// did within `checks` tries `interval_seconds` apart.
bool wait_for_network(const std::string& host, int checks, double interval_seconds) {
  for (int check = 1; check <= checks; ++check) {
    if (platform::resolves(host, DATABASE_PORT)) {
      if (check > 1) log("  network is up after " + std::to_string(check) + " check(s)");
      return true;
    }
    if (check == 1)
      log("  no network yet - waiting for it (up to " +
          std::to_string(static_cast<long long>(checks * interval_seconds) / 60) + " minutes)");
    sleep_seconds(interval_seconds);
  }
  log("  network never came up");
  return false;
}

// Waits for the database host to resolve, then connects with retries. The
// connection stays in autocommit; the upload and the marker open their own
// short transactions.
pg::Connection connect(const config::Document& doc, const Timings& timings) {
  wait_for_network(doc.host(), timings.network_checks, timings.network_interval_seconds);
  auto wait = std::chrono::milliseconds(
      static_cast<std::int64_t>(timings.connect_first_wait_seconds * 1000));
  return synckey::connect_with_retry(doc.payload(), run_log(), timings.connect_attempts, wait);
}

// The newest date as the server takes it: "YYYY-MM-DD" naming a real calendar
// day of the years 1 to 9999. Anything else is logged and left out, so that an
// odd invoice date never fails a run whose upload is complete.
std::optional<std::string> calendar_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  static const std::regex shape(R"(([0-9]{4})-([0-9]{2})-([0-9]{2}))");
  std::smatch field;
  if (std::regex_match(*text, field, shape)) {
    const auto number = [&](int i) { return static_cast<unsigned>(std::stoi(field[i])); };
    const std::chrono::year_month_day date{std::chrono::year(std::stoi(field[1])),
                                           std::chrono::month(number(2)),
                                           std::chrono::day(number(3))};
    if (date.ok() && date.year() >= std::chrono::year{1}) return text;
  }
  log("  the newest invoice date '" + *text + "' is not a calendar date; data to left empty");
  return std::nullopt;
}

// One read of the folder and one full upload into the schema; returns the
// finished log line's counts. Throws on any failure.
struct AttemptResult {
  std::optional<std::string> data_to;
  int tables = 0;
  std::int64_t rows = 0;
  // "not read: <table> (<why>); ..." and "damaged: <table> (<counts>); ...",
  // joined by "; ", or empty
  std::string warning;
  std::optional<snapshot::Snapshot> snapshot;  // what was uploaded
};

std::string unread_warning(const std::vector<std::string>& unread) {
  std::string text;
  for (const auto& table : unread) text += (text.empty() ? "not read: " : "; ") + table;
  return text;
}

std::string damaged_warning(const std::vector<snapshot::DamagedTable>& damaged) {
  std::string text;
  for (const auto& table : damaged) text += (text.empty() ? "damaged: " : "; ") + table.text();
  return text;
}

std::string read_warning(const snapshot::Snapshot& snapshot) {
  std::string unread = unread_warning(snapshot.unread());
  std::string damaged = damaged_warning(snapshot.damaged());
  if (unread.empty() || damaged.empty()) return unread + damaged;
  return unread + "; " + damaged;
}

// Keeps what this upload read for the next run; a state that cannot be
// written only means that the next run reads every file.
void save_state(const snapshot::Snapshot& snapshot, const std::string& schema) {
  try {
    sync_state::save(sync_state::default_path(), sync_state::of(snapshot, schema));
  } catch (const std::exception& e) {
    log("  " + std::string(sync_state::FILE_NAME) + " not saved (" + error_text(e) +
        "); the next run reads every file");
  }
}

// Where a test holds the run: at `timings.hold_at` the run waits on the server
// for the advisory lock of that name, with no time limit, as a run stuck in a
// database call would.
upload::CheckpointFn hold_point(pg::Connection& conn, const Timings& timings) {
  if (timings.hold_at.empty()) return {};
  return [&conn, point = timings.hold_at](const std::string& at) {
    if (at != point) return;
    conn.exec(
        "select set_config('lock_timeout', '0', true), "
        "pg_advisory_lock(hashtext('quillfeed test ' || current_schema() || ' ' || $1)), "
        "pg_advisory_unlock(hashtext('quillfeed test ' || current_schema() || ' ' || $1))",
        {at});
  };
}

// The folder's files read in place on threads of their own while the run
// connects and asks the server what the tenant holds; nothing when the folder
// cannot be listed (the attempt then says why).
std::shared_ptr<snapshot::ReadAhead> read_ahead(const config::Document& doc,
                                                const Timings& timings) {
  try {
    const fs::path folder = platform::path_from_utf8(doc.folder());
    std::error_code ec;
    if (doc.folder().empty() || !fs::is_directory(folder, ec)) return nullptr;
    return std::make_shared<snapshot::ReadAhead>(snapshot::source_files(folder), timings.copying);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// `full`: every file is read and every table sent, whatever an earlier run
// left. The run's row `id` is set done in the transaction that puts the new
// tables in place. `ahead`, when given, holds the readings of the folder's
// files taken since the run began.
AttemptResult read_and_upload(const config::Document& doc, pg::Connection& conn, bool full,
                              const upload::RunInfo& run, const Timings& timings,
                              std::shared_ptr<snapshot::ReadAhead> ahead) {
  const std::string folder = doc.folder();
  const fs::path folder_path = platform::path_from_utf8(folder);
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder_path, ec))
    throw FolderNotFound(folder_not_found(folder));
  log("reading " + folder + " ...");
  upload::Options options;
  options.log = run_log();
  options.lock_timeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(timings.lock_timeout_seconds * 1000));
  options.swap_tries = timings.swap_tries;
  options.swap_pause =
      std::chrono::milliseconds(static_cast<std::int64_t>(timings.swap_pause_seconds * 1000));
  options.checkpoint = hold_point(conn, timings);
  std::optional<upload::Held> held;
  std::optional<sync_state::State> state;
  if (!full) {
    held.emplace(conn, doc.schema, options.lock_timeout);
    state = sync_state::load(sync_state::default_path(), doc.schema, run_log());
  }
  snapshot::Reuse reuse;
  snapshot::Known earlier;
  if (state) {
    // What the tenant holds of the tables the state knows is settled before
    // the connection is let go.
    std::vector<snapshot::TableInfo> known;
    for (const auto& [name, stem] : state->stems)
      known.insert(known.end(), stem.tables.begin(), stem.tables.end());
    for (const auto& table : known) held->holds(table);
    reuse =
        [&](const snapshot::StemFiles& files) -> std::optional<std::vector<snapshot::TableInfo>> {
      auto tables = sync_state::tables_for(*state, files);
      if (!tables) return std::nullopt;
      for (const auto& table : *tables)
        if (!held->holds(table)) return std::nullopt;
      return tables;
    };
    // In a file that changed, each table the tenant holds as the last upload
    // left it is proven the same by its fingerprint instead of being stored.
    earlier = [&](const std::string& stem_name,
                  const std::string& name) -> std::optional<snapshot::TableInfo> {
      const auto stem = state->stems.find(stem_name);
      if (stem == state->stems.end()) return std::nullopt;
      for (const auto& table : stem->second.tables)
        if (table.name == name && held->holds(table)) return table;
      return std::nullopt;
    };
  }
  if (options.checkpoint) options.checkpoint("reading");
  // No server connection is held while files are copied and read: across a
  // fleet that would tie up the pooler's slots with sessions doing nothing.
  // A run that finds every file as the last upload left it copies none and
  // keeps its connection.
  snapshot::CopyOptions copying = timings.copying;
  copying.ahead = std::move(ahead);
  copying.before_copy = [&conn] {
    if (conn.is_open()) conn.close();
  };
  AttemptResult result;
  const auto& snapshot = result.snapshot.emplace(
      snapshot::build_sqlite(folder_path, run_log(), reuse, copying, earlier));
  if (!conn.is_open()) conn = connect(doc, timings);
  result.data_to = calendar_date(snapshot.newest_date());
  result.warning = read_warning(snapshot);
  log("uploading to " + doc.schema + " ...");
  const auto finish = [&](const upload::Totals& totals) {
    marker::finish(conn, run.id, result.data_to, totals.tables, totals.rows, result.warning);
  };
  auto totals =
      upload::upload(snapshot, conn, doc.schema, run, held ? &*held : nullptr, finish, options);
  result.tables = totals.tables;
  result.rows = totals.rows;
  return result;
}

// The part of sync that runs while the lock is held.
int sync_locked(const fs::path& config_path, const std::string& host, const Timings& timings,
                bool full) {
  auto watchdog = arm_watchdog(timings.watchdog_seconds);

  config::Document doc;
  try {
    doc = config::load(config_path);
  } catch (const std::exception& e) {
    log("cannot read the settings: " + error_text(e));
    queue_report("config unreadable: " + error_text(e));
    return EXIT_FAILED;
  }
  log(std::string("=== Quillfeed agent ") + AGENT_VERSION_TEXT + " - " + doc.name() + " ===");
  // The first attempt takes its readings from here; a second one reads anew.
  auto ahead = read_ahead(doc, timings);

  std::optional<pg::Connection> conn;
  try {
    conn.emplace(connect(doc, timings));
  } catch (const std::exception& e) {
    log("=== FAILED: cannot reach the database: " + error_text(e) + " ===");
    queue_report("could not reach the database: " + error_text(e));
    return EXIT_FAILED;
  }

  if (!marker::ensure(*conn)) log(MIGRATION_PUT_OFF);
  flush_reports(*conn, host);
  if (auto closed = marker::reconcile(*conn, host, timings.abandoned_minutes))
    log("  closed " + std::to_string(closed) + " earlier run(s) that never finished");
  const std::int64_t id = marker::start(*conn, AGENT_VERSION_TEXT, host);
  const auto started = std::chrono::steady_clock::now();

  std::string last_error;
  for (int attempt = 1; attempt <= SYNC_ATTEMPTS; ++attempt) {
    try {
      auto result =
          read_and_upload(doc, *conn, full, {id, attempt, host, timings.abandoned_minutes}, timings,
                          std::exchange(ahead, nullptr));
      save_state(*result.snapshot, doc.schema);
      if (!result.warning.empty()) log("WARNING: uploaded what could be read; " + result.warning);
      log("=== DONE in " + std::to_string(whole_seconds_since(started)) + "s - " +
          std::to_string(result.tables) + " tables, " + std::to_string(result.rows) +
          " rows, data to " + result.data_to.value_or(ABSENT) + " ===");
      return EXIT_DONE;
    } catch (const std::exception& e) {
      last_error = error_text(e);
    }
    log("attempt " + std::to_string(attempt) + "/" + std::to_string(SYNC_ATTEMPTS) +
        " failed: " + last_error);
    if (attempt == SYNC_ATTEMPTS) break;
    log("  reconnecting for one more attempt ...");
    conn.reset();
    try {
      conn.emplace(connect(doc, timings));
    } catch (const std::exception& e) {
      log("  could not reconnect: " + error_text(e));
      queue_report("upload failed and could not reconnect: " + error_text(e));
      return EXIT_FAILED;
    }
  }

  try {
    if (!conn->is_open()) *conn = connect(doc, timings);
    marker::fail(*conn, id, last_error);
  } catch (const std::exception& e) {
    log("  the failure could not be recorded: " + error_text(e));
    queue_report("sync failed and the failure could not be recorded: " + last_error +
                 " (recording it failed: " + error_text(e) + ")");
  }
  log("=== FAILED after " + std::to_string(whole_seconds_since(started)) + "s: " + last_error +
      " ===");
  return EXIT_FAILED;
}

}  // namespace

int sync(const fs::path& config_path, const Timings& timings, bool full) {
  open_log();
  std::string host;
  try {
    host = platform::host_name();
  } catch (const std::exception& e) {
    log("  this PC's host name could not be read (" + error_text(e) +
        "); the run's rows carry none");
  }
  if (!timings.host_name.empty()) host = timings.host_name;
  std::optional<lock::SingleInstance> instance;
  try {
    instance.emplace(lock::single_instance(timings.lock_name));
  } catch (const std::exception& e) {
    // Not a run that holds the lock: the system refused the lock itself, so
    // this is a failure with its cause, not a skip.
    log("=== FAILED: the single-instance lock could not be taken: " + error_text(e) + " ===");
    queue_report("sync could not take the single-instance lock: " + error_text(e));
    return EXIT_FAILED;
  }
  if (instance->owned()) {
    try {
      return sync_locked(config_path, host, timings, full);
    } catch (const std::exception& e) {
      // A scheduled run has no console: what it passes up must also reach
      // the run log and, through the queue, a later marker row.
      log("=== FAILED: " + error_text(e) + " ===");
      queue_report("sync stopped before it could record its run: " + error_text(e));
      throw;
    }
  }

  log("another sync is already running - skipping this run");
  log("  if this repeats, the earlier run is stuck: end agent.exe in Task Manager, or restart "
      "the PC");
  try {
    auto doc = config::load(config_path);
    auto conn = connect(doc, timings);
    if (!marker::ensure(conn)) log(MIGRATION_PUT_OFF);
    flush_reports(conn, host);
    marker::reconcile(conn, host, timings.abandoned_minutes);
    marker::skipped(conn, AGENT_VERSION_TEXT, host, SKIP_REASON);
  } catch (const std::exception& e) {
    queue_report("skipped (lock held) and could not report it: " + error_text(e));
  }
  return EXIT_SKIPPED;
}

int test(const fs::path& config_path, const Timings& timings) {
  open_log();
  auto doc = config::load(config_path);
  log("client   : " + doc.name() + " [" + doc.slug() + "]");
  log("schema   : " + doc.schema);
  try {
    auto conn = connect(doc, timings);
    auto user = conn.exec("select current_user").text(0, 0);
    log("connected: " + user + "  OK");
    // The bounds a pooler would silently drop if they were not set per session.
    log("  statement bound " + conn.exec("show statement_timeout").text(0, 0) +
        ", idle-in-transaction bound " +
        conn.exec("show idle_in_transaction_session_timeout").text(0, 0));
  } catch (const std::exception& e) {
    log("connection FAILED: " + error_text(e));
    return EXIT_FAILED;
  }
  auto probe = snapshot::probe(doc.folder(), run_log());
  if (!probe.ok) {
    log("SoftTrade FAILED: " + probe.error.value_or(""));
    return EXIT_FAILED;
  }
  log("softtrade: " + std::to_string(probe.tables) + " tables, " + std::to_string(probe.rows) +
      " rows, data to " + probe.data_to.value_or(ABSENT) + " (via " + snapshot::engine_text(probe) +
      ")");
  return EXIT_DONE;
}

int status(const fs::path& config_path, const Timings& timings) {
  auto doc = config::load(config_path);
  std::optional<marker::Row> row;
  {
    auto conn = connect(doc, timings);
    try {
      row = marker::latest(conn);
    } catch (const pg::StatementError& e) {
      // The first run creates the table: before it there is simply no row.
      if (e.sqlstate() != UNDEFINED_TABLE) throw;
    }
  }
  if (!row) {
    log("no sync has run yet");
    return EXIT_DONE;
  }
  // A done run that names tables it could not read is a warning, not a success.
  const bool warned = row->status == "done" && row->error && !row->error->empty();
  log("last run : " + row->started_at.on_this_pc().text() + "  " + text::upper(row->status) +
      (warned ? " WITH WARNING" : ""));
  std::optional<std::string> data_to;
  if (row->data_to) data_to = marker::iso_date(*row->data_to);
  log("data to  : " + or_dash(data_to) + "   tables " + or_dash(row->tables) + "   rows " +
      or_dash(row->rows));
  if (row->error && !row->error->empty())
    log((warned ? "warning  : " : "error    : ") + *row->error);
  return EXIT_DONE;
}

}  // namespace quillfeed::run
