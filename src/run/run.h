// One run of the agent, from the single-instance lock to its exit code: the
// settings, the connection, the marker row, reading the SoftTrade folder,
// replacing the raw tables, one retry, and the watchdog that bounds it all.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "run/lock.h"
#include "run/upload.h"
#include "snapshot/copies.h"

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
  // The swap's wait for other sessions' locks on the tenant's tables.
  double lock_timeout_seconds = std::chrono::duration<double>(upload::LOCK_TIMEOUT).count();
  int swap_tries = upload::SWAP_TRIES;
  double swap_pause_seconds = std::chrono::duration<double>(upload::SWAP_PAUSE_STEP).count();
  // Test only: the host name that stands in for the PC's own, and a point of
  // the upload ("reading", "copied <table>", "swapping") where the run waits
  // while a test session holds the advisory lock of that point's name.
  std::string host_name;
  std::string hold_at;
  // The pauses between tries of a file that changes while it is copied.
  snapshot::CopyOptions copying;
};

// The whole run: 0 done, 1 failed, 3 skipped because another run holds the
// lock. A failure to ensure the marker table, close abandoned rows or start
// the run's row is thrown to the caller. An empty path means the default.
// Files whose bytes are those of the last complete upload are not read again
// and tables the tenant holds already are not sent; `full` reads and sends
// everything.
int sync(const std::filesystem::path& config_path = {}, const Timings& timings = {},
         bool full = false);

// Checks settings, connection and folder without writing anything: 0 or 1.
// A configuration that cannot be loaded is thrown to the caller.
int test(const std::filesystem::path& config_path = {}, const Timings& timings = {});

// Prints the newest marker row; returns 0. Failures are thrown to the caller.
int status(const std::filesystem::path& config_path = {}, const Timings& timings = {});

}  // namespace quillfeed::run
