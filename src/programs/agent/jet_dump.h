// `agent jet-dump FILE [TABLE ...]`: every user table of a Jet file (or the
// named ones) as JSON Lines, read with the built-in parser.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace quillfeed::jet_dump {

// The exit status of --strict when the parser stepped over damage.
inline constexpr int DAMAGED = 4;

// Registers the subcommand; when it runs it sets `status` (0, 1 when the
// file or a table could not be read, DAMAGED with --strict).
void add_command(CLI::App& app, int& status);

// Writes the tables to `out`, errors and one line per damaged table
// ("Item: 1 row left out (page 213, row 1: column count 0)") to `err`;
// returns the exit status.
int dump(const std::filesystem::path& file, const std::vector<std::string>& tables, std::FILE* out,
         std::FILE* err, bool strict = false);

}  // namespace quillfeed::jet_dump
