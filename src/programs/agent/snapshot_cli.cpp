#include "programs/agent/snapshot_cli.h"

#include <sqlite3.h>

#include <iostream>
#include <memory>
#include <string>

#include "snapshot/reader.h"

namespace quillfeed::snapshot_cli {
namespace {

void print_probe(const reader::ProbeResult& r) {
  auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  std::cout << "ok      : " << (r.ok ? "yes" : "no") << "\n"
            << "engine  : " << text(r.engine) << "\n"
            << "tables  : " << r.tables << "\n"
            << "rows    : " << r.rows << "\n"
            << "data to : " << text(r.data_to) << "\n"
            << "folder  : " << r.folder << "\n";
  if (r.error) std::cout << "error   : " << *r.error << "\n";
  for (const auto& table : r.damaged)
    std::cout << "damaged : " << table.text() << " - " << table.file << ": "
              << table.damage.first_reason << "\n";
}

// Copies the whole snapshot into the file with SQLite's online backup.
void write_file(sqlite3* snapshot, const std::string& path) {
  sqlite3* file = nullptr;
  int rc = sqlite3_open(path.c_str(), &file);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(file, &sqlite3_close);
  if (rc != SQLITE_OK)
    throw reader::SnapshotError(file ? sqlite3_errmsg(file) : "cannot open " + path);
  // A file written in one go and checked by whoever reads it: no journal, no syncs.
  sqlite3_exec(file, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_backup* backup = sqlite3_backup_init(file, "main", snapshot, "main");
  if (!backup) throw reader::SnapshotError(sqlite3_errmsg(file));
  sqlite3_backup_step(backup, -1);
  if (sqlite3_backup_finish(backup) != SQLITE_OK) throw reader::SnapshotError(sqlite3_errmsg(file));
}

}  // namespace

void add_commands(CLI::App& app, int& status) {
  auto* probe = app.add_subcommand("probe", "Tell what a SoftTrade company folder holds");
  auto folder = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  probe->add_option("folder", *folder, "The company folder")->required();
  probe->add_flag("--json", *json, "Print the result as one JSON object");
  probe->callback([folder, json, &status] {
    if (*json) {
      // Progress lines go to standard error so that standard output is the JSON alone.
      auto result = reader::probe(
          *folder, [](const std::string& line) { std::cerr << reader::stamp(line) << std::endl; });
      std::cout << reader::to_json(result).dump() << std::endl;
      status = result.ok ? 0 : 1;
    } else {
      auto result = reader::probe(*folder);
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
      reader::Snapshot s = reader::build_sqlite(*source);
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
