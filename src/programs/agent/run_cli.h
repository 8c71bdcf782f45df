// The agent program's commands: sync, test and status of a run, and configure,
// the headless form of the setup wizard's save.
#pragma once

#include <CLI/CLI.hpp>

#include "run/run.h"

namespace quillfeed::run {

// Test-only overrides of the run's waits, read by the agent program alone:
// QUILLFEED_TEST_WATCHDOG_SECONDS, QUILLFEED_TEST_ABANDONED_MINUTES,
// QUILLFEED_TEST_NETWORK_CHECKS, QUILLFEED_TEST_NETWORK_INTERVAL,
// QUILLFEED_TEST_CONNECT_ATTEMPTS, QUILLFEED_TEST_CONNECT_WAIT (seconds) and
// QUILLFEED_TEST_LOCK_NAME.
Timings timings_from_environment();

// Adds the subcommands to the program; the one that runs stores its exit code
// in `status`.
void add_commands(CLI::App& app, int& status);

}  // namespace quillfeed::run
