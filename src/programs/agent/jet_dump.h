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

// Registers the subcommand; when it runs it sets `status` (0, or 1 when the
// file or a table could not be read).
void add_command(CLI::App& app, int& status);

// Writes the tables to `out` and errors to `err`; returns the exit status.
int dump(const std::filesystem::path& file, const std::vector<std::string>& tables, std::FILE* out,
         std::FILE* err);

}  // namespace quillfeed::jet_dump
