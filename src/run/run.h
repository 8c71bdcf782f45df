// One run of the agent, from the single-instance lock to its exit code: the
// settings, the connection, the marker row, reading the SoftTrade folder,
// replacing the raw tables, one retry, and the watchdog that bounds it all.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "run/lock.h"
#include "run/runlog.h"
#include "tenant/config.h"
#include "tenant/pg.h"

struct sqlite3;

namespace quillfeed::run {

inline constexpr int WATCHDOG_SECONDS = 1500;
inline constexpr int SYNC_ATTEMPTS = 2;
inline constexpr int ABANDONED_MINUTES = 45;
inline constexpr int NETWORK_CHECKS = 10;
inline constexpr int NETWORK_INTERVAL_SECONDS = 15;
inline constexpr int DATABASE_PORT = 5432;
inline constexpr int CONNECT_ATTEMPTS = 4;
inline constexpr int CONNECT_FIRST_WAIT_SECONDS = 15;

// Exit codes of a run.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_WATCHDOG = 2;
inline constexpr int EXIT_SKIPPED = 3;

// Every wait of a run. The defaults are the production values; the agent
// program lets its own tests shorten them.
struct Timings {
  double watchdog_seconds = WATCHDOG_SECONDS;
  int abandoned_minutes = ABANDONED_MINUTES;
  int network_checks = NETWORK_CHECKS;
  double network_interval_seconds = NETWORK_INTERVAL_SECONDS;
  int connect_attempts = CONNECT_ATTEMPTS;
  double connect_first_wait_seconds = CONNECT_FIRST_WAIT_SECONDS;
  std::string lock_name = lock::DEFAULT_LOCK_NAME;
};

// The whole run: 0 done, 1 failed, 3 skipped because another run holds the
// lock. A failure to ensure the marker table, close abandoned rows or start
// the run's row is thrown to the caller. An empty path means the default.
int sync(const std::filesystem::path& config_path = {}, const Timings& timings = {});

// Checks settings, connection and folder without writing anything: 0 or 1.
// A configuration that cannot be loaded is thrown to the caller.
int test(const std::filesystem::path& config_path = {}, const Timings& timings = {});

// Prints the newest marker row; returns 0. Failures are thrown to the caller.
int status(const std::filesystem::path& config_path = {}, const Timings& timings = {});

// The part of sync that runs while the lock is held.
int _sync_locked(const std::filesystem::path& config_path, const std::string& host,
                 const Timings& timings);

// Waits for the database host to resolve, then connects with retries and
// switches to autocommit (libpq connections are autocommit unless a
// transaction is opened, and nothing here opens one).
pg::Connection _connect(const config::Document& doc, const Timings& timings = {});

// True once the host name resolves for the database port; false when it never
// did within `checks` tries `interval_seconds` apart.
bool wait_for_network(const std::string& host, int checks = NETWORK_CHECKS,
                      double interval_seconds = NETWORK_INTERVAL_SECONDS);

// A one-shot timer on its own thread. When it fires it logs, queues a report,
// flushes the run log and ends the process at once with status 2. Cancelled
// by cancel() or when the handle goes.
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

// The whole minutes the watchdog reports for a duration: rounded half to even,
// at least 1.
int watchdog_minutes(double seconds);

std::unique_ptr<Watchdog> _arm_watchdog(double seconds = WATCHDOG_SECONDS);

// The newest invoice date (SIDate of the STTranNN__SIHdr tables) as its first
// 10 characters, or nothing when no invoice table gives one.
std::optional<std::string> _newest_date(sqlite3* db);

// "SoftTrade folder not found: '<folder, backslashes doubled>'".
std::string folder_not_found(const std::string& folder);

}  // namespace quillfeed::run
