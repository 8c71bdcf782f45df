// The agent's folder commands: "probe" tells what a SoftTrade folder holds,
// "snapshot" writes the snapshot of a folder to a SQLite file.
#pragma once

#include <CLI/CLI.hpp>

namespace quillfeed::snapshot_cli {

// Adds the subcommands; the one that runs stores its exit code in `status`.
void add_commands(CLI::App& app, int& status);

}  // namespace quillfeed::snapshot_cli
