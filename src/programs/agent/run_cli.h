// The agent program's commands: sync, test and status of a run, and configure,
// the headless form of the setup wizard's save.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <string>

#include "run/run.h"

namespace quillfeed::run_cli {

// Adds the subcommands to the program; the one that runs stores its exit code
// in `status`.
void add_commands(CLI::App& app, int& status);

// What "configure" does (checks the times, trades an install code for its key,
// seals the key and writes config.json, the default one when `config` is
// empty) with the key or install code read from the first line of a file
// that is not blank; "-" reads standard input. Returns the file's path;
// throws on any failure, before writing.
std::filesystem::path configure_from_key_file(const std::string& key_file,
                                              const std::string& folder, const std::string& times,
                                              const std::string& agent_path,
                                              const std::string& config);

}  // namespace quillfeed::run_cli
