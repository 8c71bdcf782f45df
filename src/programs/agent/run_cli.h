// The agent program's commands: sync, test and status of a run, and configure,
// the headless form of the setup wizard's save.
#pragma once

#include <CLI/CLI.hpp>

#include "run/run.h"

namespace quillfeed::run {

// Adds the subcommands to the program; the one that runs stores its exit code
// in `status`.
void add_commands(CLI::App& app, int& status);

}  // namespace quillfeed::run
