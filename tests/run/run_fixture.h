// Whole agent processes in a private machine folder: each test gets its own
// ProgramData, config.json, lock name and tenant, so runs never touch the real
// machine folders or each other.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/text.h"
#include "run/runlog.h"
#include "run/upload.h"
#include "snapshot/reader.h"
#include "snapshot_file.h"
#include "tenant/synckey.h"
#include "testsupport.h"

namespace quillfeed::testing {

using quillfeed::testing::read_file;

// Only the year files of a company: enough for the run cycle itself, and
// quicker to read and upload than the whole folder.
inline std::filesystem::path year_files(const std::filesystem::path& dir, const std::string& years,
                                        int rows) {
  sample_company(dir, {"--years", years, "--rows", std::to_string(rows), "--no-expected"});
  for (const char* file : {"AcMast.mdb", "STMast.mdb"}) std::filesystem::remove(dir / file);
  return dir;
}

class AgentMachine {
 public:
  AgentMachine() {
    static std::mt19937_64 rng(std::random_device{}());
    lock_name_ = "QuillfeedTest" + std::to_string(rng());
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path config_path() const { return dir_ / "config.json"; }
  std::filesystem::path log_dir() const { return dir_ / "ProgramData" / "Quillfeed" / "logs"; }
  std::filesystem::path pending() const { return log_dir() / "pending_report.json"; }
  std::filesystem::path today_log() const {
    return log_dir() / ("sync-" + run::local_date_compact() + ".log");
  }
  const std::string& lock_name() const { return lock_name_; }

  // Extra environment for every agent started here, e.g. a short watchdog.
  std::map<std::string, std::string> env;
  // Whether the agent is told to obey the QUILLFEED_TEST_* timings.
  bool test_timings = true;
  // A program and its arguments that the agent runs under (fail_syscall).
  std::vector<std::string> runner;
  // Another program started in the agent's place, with the same environment.
  std::filesystem::path program;

  platform::ChildResult agent(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = runner;
    argv.insert(
        argv.end(),
        {"env", "ProgramData=" + (dir_ / "ProgramData").string(),
         "QUILLFEED_CONFIG=" + config_path().string(), "QUILLFEED_TEST_LOCK_NAME=" + lock_name_,
         "QUILLFEED_TEST_CONNECT_WAIT=0.01", "QUILLFEED_TEST_NETWORK_INTERVAL=0.01"});
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back((program.empty() ? agent_program() : program).string());
    if (test_timings) argv.push_back("--test-timings");
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ChildOptions options;
    options.time_limit = std::chrono::minutes(5);
    return platform::run_child(argv, options);
  }

  platform::ChildResult sync() const { return agent({"sync"}); }

  // Writes config.json for the tenant through the agent's own configure.
  void configure(const Tenant& t, const std::string& folder, const std::string& password = {}) {
    auto key = synckey::encode(t.slug, t.name, t.role, password.empty() ? t.password : password,
                               t.ref, t.host);
    auto r = agent({"configure", "--key", key, "--folder", folder, "--times", "07:30,12:00",
                    "--config", config_path().string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::string log_text() const { return read_file(today_log()); }

 private:
  TempDir dir_;
  std::string lock_name_;
};

// The sync_marker rows of a schema, oldest first, as text (NULL as "").
struct MarkerRow {
  std::string id, status, data_to, tables, rows, host, error, agent_version, started_at,
      finished_at;
};

inline std::vector<MarkerRow> marker_rows(const Tenant& t) {
  auto db = admin();
  if (db.exec("select to_regclass($1) is null", {pg::quote_ident(t.schema) + ".sync_marker"})
          .text(0, 0) == "t")
    return {};
  auto r = db.exec(
      "select id, status, coalesce(data_to::text, ''), tables, \"rows\", host, error, "
      "agent_version, started_at::text, finished_at::text from " +
      pg::quote_ident(t.schema) + ".sync_marker order by id");
  std::vector<MarkerRow> rows;
  for (int i = 0; i < r.rows(); ++i)
    rows.push_back({r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4),
                    r.text(i, 5), r.text(i, 6), r.text(i, 7), r.text(i, 8), r.text(i, 9)});
  return rows;
}

// The side tables left in a schema, as an administrator sees them.
inline std::vector<std::string> side_tables(pg::Connection& db, const std::string& schema) {
  auto r = db.exec(
      "select c.relname from pg_class c join pg_namespace n on n.oid = c.relnamespace "
      "where n.nspname = $1 and c.relkind = 'r' and left(c.relname, length($2)) = $2 order by 1",
      {schema, std::string(upload::SIDE_PREFIX)});
  std::vector<std::string> names;
  for (int i = 0; i < r.rows(); ++i) names.push_back(r.text(i, 0));
  return names;
}

// Holds agents started with QUILLFEED_TEST_HOLD_AT=<point> at that point of
// their upload: the agent waits there, on the server, for the advisory lock
// this holds, as a run stuck in a database call would.
class RunHold {
 public:
  RunHold(const Tenant& t, std::string point) : db_(admin()), tenant_(t), point_(std::move(point)) {
    db_.exec("select pg_advisory_lock(hashtext($1))", {key()});
  }
  ~RunHold() { release(); }
  RunHold(const RunHold&) = delete;
  RunHold& operator=(const RunHold&) = delete;

  // The environment that makes an agent stop here.
  std::pair<std::string, std::string> env() const { return {"QUILLFEED_TEST_HOLD_AT", point_}; }

  // The backend pid of the tenant's session once it waits here.
  int wait_for_held_run() {
    auto watcher = admin();
    for (int i = 0; i < 6000; ++i) {
      auto r = watcher.exec(
          "select pid from pg_stat_activity where wait_event = 'advisory' and usename like $1",
          {tenant_.role + "%"});
      if (r.rows() > 0) return std::stoi(r.text(0, 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no run ever reached " << point_;
    return 0;
  }

  void release() {
    if (held_) db_.exec("select pg_advisory_unlock(hashtext($1))", {key()});
    held_ = false;
  }

 private:
  // The agent's key: the tenant's schema keeps tests running side by side
  // apart.
  std::string key() const { return "quillfeed test " + tenant_.schema + " " + point_; }

  pg::Connection db_;
  Tenant tenant_;
  std::string point_;
  bool held_ = true;
};

// The lines of a run-log or output text, CR LF or LF ended.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The messages of the lines, without their "[HH:MM:SS] " stamp.
inline std::vector<std::string> messages_of(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text))
    if (line.size() >= 11 && line[0] == '[' && line[9] == ']') out.push_back(line.substr(11));
  return out;
}

inline int count_of(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

// The snapshot's tables, in upload order, with their row counts.
inline std::vector<std::pair<std::string, std::int64_t>> snapshot_tables(
    const std::filesystem::path& folder) {
  auto snapshot = snapshot::build_sqlite(folder, {});
  const SnapshotView view{snapshot.db()};
  std::vector<std::pair<std::string, std::int64_t>> tables;
  for (const auto& name : view.tables()) tables.emplace_back(name, view.count(name));
  return tables;
}

// A snapshot value as the text its raw table holds ("\x1e" for NULL).
inline std::string raw_text(const snapshot::Value& value) {
  if (std::holds_alternative<std::monostate>(value)) return "\x1e";
  if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&value)) return text::double_text(*d);
  std::string text = std::get<std::string>(value);
  std::erase(text, '\0');               // the server's text cannot hold U+0000
  return text.empty() ? "\x1e" : text;  // empty text arrives as NULL
}

// Every value of a snapshot table as the text the raw table must hold, one
// sorted list of rows ("\x1f" between fields).
inline std::vector<std::string> snapshot_rows(sqlite3* snapshot, const std::string& table) {
  std::vector<std::string> rows;
  for (const auto& values : SnapshotView{snapshot}.rows("select * from \"" + table + "\"")) {
    std::string row;
    for (std::size_t c = 0; c < values.size(); ++c) row += (c ? "\x1f" : "") + raw_text(values[c]);
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The rows of a raw table, columns in the order given (all when none are).
inline std::vector<std::string> server_rows(const Tenant& t, const std::string& table,
                                            const std::vector<std::string>& columns = {}) {
  auto db = admin();
  std::string select;
  for (const auto& c : columns) select += (select.empty() ? "" : ", ") + pg::quote_ident(c);
  auto r = db.exec("select " + (select.empty() ? "*" : select) + " from " +
                   pg::quote_ident(t.schema) + "." + pg::quote_ident(table));
  std::vector<std::string> rows;
  for (int i = 0; i < r.rows(); ++i) {
    std::string row;
    for (int c = 0; c < r.columns(); ++c) {
      row += c ? "\x1f" : "";
      auto v = r.get(i, c);
      row += v ? std::string(*v) : "\x1e";
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

}  // namespace quillfeed::testing
