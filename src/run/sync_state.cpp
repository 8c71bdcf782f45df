/*
 * Keeps the record of a complete upload between runs as JSON and answers whether a stem's current
 * copies match it. save turns a State into JSON through table_json and replaces the file whole;
 * load reads it back through parse and table_of. load returns nothing, logging why, when the file
 * cannot be read or is of another format, agent version or schema. of builds a State from a
 * snapshot's complete stems, and tables_for hands back stored tables only when the engine and
 * every digest match.
 */
#include "run/sync_state.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "run/runlog.h"

namespace quillfeed::sync_state {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// save writes this as "format"; parse rejects any other value, which load turns into a full read.
constexpr int FORMAT = 1;

Json table_json(const snapshot::TableInfo& table) {
  Json j;
  j["name"] = table.name;
  j["rows"] = table.rows;
  j["fingerprint"] = table.fingerprint;
  j["columns"] = table.columns;
  // A null in the file stands for no date; table_of reads null back as unset.
  j["newest_date"] = table.newest_date ? Json(*table.newest_date) : Json(nullptr);
  return j;
}

// The stem is not stored per table; it is the key the table is listed under.
snapshot::TableInfo table_of(const Json& j, const std::string& stem) {
  snapshot::TableInfo table;
  table.name = j.at("name").get<std::string>();
  table.stem = stem;
  table.rows = j.at("rows").get<std::int64_t>();
  table.fingerprint = j.at("fingerprint").get<std::string>();
  table.columns = j.at("columns").get<std::string>();
  if (!j.at("newest_date").is_null()) table.newest_date = j.at("newest_date").get<std::string>();
  return table;
}

// Only the two names engine_name gives are known; any other throws, which parse counts as a torn
// stem.
snapshot::Engine engine_named(const std::string& name) {
  for (const auto engine : {snapshot::Engine::odbc, snapshot::Engine::parser})
    if (snapshot::engine_name(engine) == name) return engine;
  throw std::invalid_argument("unknown engine " + name);
}

// `torn`: the stems whose entry could not be taken.
State parse(const Json& j, std::vector<std::string>& torn) {
  // Thrown outside the per-stem try, so a wrong format fails the whole parse.
  if (j.at("format").get<int>() != FORMAT) throw std::runtime_error("another format");
  State state;
  state.agent_version = j.at("agent").get<std::string>();
  state.schema = j.at("schema").get<std::string>();
  for (const auto& [name, stem] : j.at("stems").items()) {
    // A stem whose entry is torn or lists no table is left out: its files are
    // read again, never taken as holding nothing.
    try {
      Stem s;
      s.engine = engine_named(stem.at("engine").get<std::string>());
      s.digests = stem.at("files").get<std::map<std::string, std::string>>();
      // A missing key or wrong type throws from at or get and lands in the catch below, marking
      // only this stem torn.
      for (const auto& table : stem.at("tables")) s.tables.push_back(table_of(table, name));
      if (s.tables.empty()) throw std::invalid_argument("no tables");
      state.stems[name] = std::move(s);
    } catch (const std::exception&) {
      torn.push_back(name);
    }
  }
  return state;
}

}  // namespace

fs::path default_path() { return platform::data_folder() / FILE_NAME; }

std::optional<State> load(const fs::path& path, const std::string& schema, const LogFn& log) {
  std::error_code ec;
  // No file, as on a first run, gives nothing without a log line.
  if (!fs::exists(path, ec)) return std::nullopt;
  const auto full_read = [&](const std::string& why) {
    if (log) log("  " + path.filename().string() + " " + why + " - reading every file");
    return std::nullopt;
  };
  State state;
  std::vector<std::string> torn;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return full_read("cannot be opened");
    state = parse(Json::parse(in), torn);
  } catch (const std::exception& e) {
    return full_read(std::string("cannot be read (") + e.what() + ")");
  }
  if (state.agent_version != run::AGENT_VERSION_TEXT)
    return full_read("was written by agent " + state.agent_version);
  if (state.schema != schema) return full_read("is for another schema");
  // Torn stems are only logged; the state is returned without them.
  for (const auto& stem : torn)
    if (log)
      log("  " + path.filename().string() + ": the entry of " + stem +
          " is unreadable - its files are read");
  return state;
}

State of(const snapshot::Snapshot& snapshot, const std::string& schema) {
  State state{run::AGENT_VERSION_TEXT, schema, {}};
  for (const auto& files : snapshot.stems()) {
    // Incomplete stems are skipped, so their files are read again next run.
    if (!files.complete) continue;
    Stem& stem = state.stems[files.stem];
    stem.digests = files.digests;
    stem.engine = files.engine;
  }
  for (const auto& table : snapshot.table_info())
    if (auto stem = state.stems.find(table.stem); stem != state.stems.end())
      stem->second.tables.push_back(table);
  // Matches parse, which drops entries that list no table.
  std::erase_if(state.stems, [](const auto& stem) { return stem.second.tables.empty(); });
  return state;
}

void save(const fs::path& path, const State& state) {
  Json j;
  j["format"] = FORMAT;
  j["agent"] = state.agent_version;
  j["schema"] = state.schema;
  Json stems = Json::object();
  for (const auto& [name, stem] : state.stems) {
    Json s;
    s["engine"] = snapshot::engine_name(stem.engine);
    s["files"] = stem.digests;
    s["tables"] = Json::array();
    for (const auto& table : stem.tables) s["tables"].push_back(table_json(table));
    stems[name] = s;
  }
  j["stems"] = stems;
  run::replace_file(path, j.dump(1));
}

std::optional<std::vector<snapshot::TableInfo>> tables_for(const State& state,
                                                           const snapshot::StemFiles& files) {
  const auto stem = state.stems.find(files.stem);
  if (stem == state.stems.end()) return std::nullopt;
  // Comparing the maps as wholes means a file added, removed or changed gives nothing.
  if (stem->second.engine != files.engine || stem->second.digests != files.digests)
    return std::nullopt;
  // A copy that failed has no digest: its file is read again.
  for (const auto& [name, digest] : files.digests)
    if (digest.empty()) return std::nullopt;
  return stem->second.tables;
}

}  // namespace quillfeed::sync_state
