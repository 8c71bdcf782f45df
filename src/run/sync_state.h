// What the last complete upload read, kept on the PC between runs: for each
// file stem, the digests of the files it was read from and the fingerprints
// and row counts of the tables they gave. A run whose copies have the same
// digests takes those tables from here instead of reading the files again.
// The state only says what the files held; whether the tenant still holds
// it is checked against the server each time (see upload.h).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/log_fn.h"
#include "snapshot/reader.h"

namespace quillfeed::sync_state {

inline constexpr const char* FILE_NAME = "sync_state.json";

struct Stem {
  std::map<std::string, std::string> digests;  // file name -> digest
  snapshot::Engine engine = snapshot::Engine::parser;
  std::vector<snapshot::TableInfo> tables;
};

struct State {
  std::string agent_version;
  std::string schema;
  std::map<std::string, Stem> stems;
};

// The state file in the data folder.
std::filesystem::path default_path();

// The state an earlier run left for this schema, or nothing when there is
// none, it cannot be read, or it was written by another agent version or for
// another schema (each logged): then every file is read. A stem whose entry
// lists no table or does not parse whole is left out, so its files are read.
std::optional<State> load(const std::filesystem::path& path, const std::string& schema,
                          const LogFn& log);

// The state of a snapshot whose every table the tenant now holds: each stem
// that was read whole, with its tables.
State of(const snapshot::Snapshot& snapshot, const std::string& schema);

// Replaces the file whole. Throws std::runtime_error when it cannot.
void save(const std::filesystem::path& path, const State& state);

// The tables read earlier from files with exactly these digests through the
// same engine, or nothing.
std::optional<std::vector<snapshot::TableInfo>> tables_for(const State& state,
                                                           const snapshot::StemFiles& files);

}  // namespace quillfeed::sync_state
