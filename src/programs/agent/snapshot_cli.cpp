/*
 * Implements the "probe" and "snapshot" commands. probe runs snapshot::probe on a folder with a
 * progress logger and prints the resulting ProbeResult either as labelled text or as one JSON
 * object. snapshot builds a SQLite snapshot of the folder with build_sqlite and copies its
 * database into the --out file with SQLite's online backup. Each sets status to 0 on success and 1
 * otherwise.
 */
#include "programs/agent/snapshot_cli.h"

#include <sqlite3.h>

#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/log_fn.h"
#include "snapshot/reader.h"

namespace quillfeed::snapshot_cli {
namespace {

std::string shown(snapshot::Engine engine) {
  return std::string(snapshot::engine_name(engine, snapshot::EngineText::shown));
}

// Absent values print as "-"; the error line appears only when set, and each damaged table gets
// one line with its first reason.
void print_probe(const snapshot::ProbeResult& r) {
  auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  const auto engine = r.engine ? std::optional<std::string>(shown(*r.engine)) : std::nullopt;
  std::cout << "ok      : " << (r.ok ? "yes" : "no") << "\n"
            << "engine  : " << text(engine) << "\n"
            << "tables  : " << r.tables << "\n"
            << "rows    : " << r.rows << "\n"
            << "data to : " << text(r.data_to) << "\n"
            << "folder  : " << r.folder << "\n";
  if (r.error) std::cout << "error   : " << *r.error << "\n";
  for (const auto& table : r.damaged)
    std::cout << "damaged : " << table.text() << " - " << table.file << ": "
              << table.damage.first_reason << "\n";
}

// The seven fields, absent ones as null; when tables were damaged, an eighth,
// "damaged": one object per table with "table", "file", "rows", "values",
// "properties", "pages" and "reason" (the first place).
nlohmann::ordered_json to_json(const snapshot::ProbeResult& r) {
  // An absent value becomes JSON null, so the key is always present.
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["ok"] = r.ok;
  j["engine"] = r.engine ? nlohmann::ordered_json(shown(*r.engine)) : nullptr;
  j["tables"] = r.tables;
  j["rows"] = r.rows;
  j["data_to"] = optional(r.data_to);
  j["folder"] = r.folder;
  j["error"] = optional(r.error);
  // A result with no damaged tables has exactly the seven keys; "damaged" is added only when there
  // is one.
  if (r.damaged.empty()) return j;
  nlohmann::ordered_json damaged = nlohmann::ordered_json::array();
  for (const auto& table : r.damaged) {
    nlohmann::ordered_json t;
    t["table"] = table.name;
    t["file"] = table.file;
    t["rows"] = table.damage.rows;
    t["values"] = table.damage.values;
    t["properties"] = table.damage.properties;
    t["pages"] = table.damage.pages;
    t["reason"] = table.damage.first_reason;
    damaged.push_back(std::move(t));
  }
  j["damaged"] = std::move(damaged);
  return j;
}

// Copies the whole snapshot into the file with SQLite's online backup.
void write_file(sqlite3* snapshot, const std::string& path) {
  // sqlite3_open usually hands back a handle even when it fails, so the guard closes it in every
  // case and its message is used; only a null handle falls back to the generic text.
  sqlite3* file = nullptr;
  int rc = sqlite3_open(path.c_str(), &file);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(file, &sqlite3_close);
  if (rc != SQLITE_OK)
    throw snapshot::SnapshotError(file ? sqlite3_errmsg(file) : "cannot open " + path);
  // A file written in one go and checked by whoever reads it: no journal, no syncs.
  sqlite3_exec(file, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  // Copies from the snapshot's main database into the file's main database, replacing whatever the
  // file held.
  sqlite3_backup* backup = sqlite3_backup_init(file, "main", snapshot, "main");
  if (!backup) throw snapshot::SnapshotError(sqlite3_errmsg(file));
  // A count of -1 copies every page in one step; finish then releases the backup and reports any
  // error the copy hit.
  sqlite3_backup_step(backup, -1);
  if (sqlite3_backup_finish(backup) != SQLITE_OK)
    throw snapshot::SnapshotError(sqlite3_errmsg(file));
}

}  // namespace

void add_commands(CLI::App& app, int& status) {
  auto* probe = app.add_subcommand("probe", "Tell what a SoftTrade company folder holds");
  auto folder = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  probe->add_option("folder", *folder, "The company folder")->required();
  probe->add_flag("--json", *json, "Print the result as one JSON object");
  probe->callback([folder, json, &status] {
    // With --json only the JSON object goes to standard output, on one line.
    if (*json) {
      // Progress lines go to standard error so that standard output is the JSON alone.
      auto result = snapshot::probe(
          *folder, [](const std::string& line) { std::cerr << stamp(line) << std::endl; });
      std::cout << to_json(result).dump() << std::endl;
      // Both branches set status from result.ok alone, whatever damage was reported.
      status = result.ok ? 0 : 1;
    } else {
      // Here progress lines and the report share the console.
      auto result = snapshot::probe(*folder, print_stamped);
      print_probe(result);
      status = result.ok ? 0 : 1;
    }
  });

  auto* snapshot =
      app.add_subcommand("snapshot", "Write the snapshot of a folder to a SQLite file");
  auto source = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  snapshot->add_option("folder", *source, "The company folder")->required();
  snapshot->add_option("--out", *out, "The SQLite file to write")->required();
  snapshot->callback([source, out, &status] {
    try {
      // Any exception, from building or from writing the file, prints "snapshot failed" and gives
      // status 1.
      snapshot::Snapshot s = snapshot::build_sqlite(*source, print_stamped);
      write_file(s.db(), *out);
      std::cout << s.tables() << " tables, " << s.rows() << " rows written to " << *out
                << std::endl;
      status = 0;
    } catch (const std::exception& e) {
      std::cerr << "snapshot failed: " << e.what() << std::endl;
      status = 1;
    }
  });
}

}  // namespace quillfeed::snapshot_cli
