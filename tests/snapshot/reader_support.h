// What the reader's suites share: company folders made by jetforge or copied
// from the corpus, the Access driver registered under its Windows name, the
// agent program, and looks into a snapshot.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../fakes/scoped_env.h"
#include "expected_values.h"
#include "platform/platform.h"
#include "snapshot/odbc.h"
#include "testsupport.h"

namespace quillfeed::testing {

namespace fs = std::filesystem;

inline fs::path jetforge_program() { return binary_dir() / "tools" / "jetforge" / "jetforge"; }
inline fs::path softtrade_corpus() { return corpus_dir() / "softtrade"; }

// The odbc-mdbtools driver library, as the package installs it.
inline const fs::path MDBTOOLS_DRIVER = "/usr/lib/x86_64-linux-gnu/odbc/libmdbodbc.so";

// Runs a program and fails the test when it does not end with 0.
inline platform::ChildResult run_ok(const std::vector<std::string>& argv) {
  auto result = platform::run_child(argv);
  EXPECT_EQ(result.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << "\n"
                                 << result.out << result.err;
  return result;
}

// `jetforge sample-company DIR ARGS...`
inline void sample_company(const fs::path& dir, std::vector<std::string> args) {
  ASSERT_TRUE(fs::exists(jetforge_program())) << "build the jetforge target first";
  args.insert(args.begin(), {jetforge_program().string(), "sample-company", dir.string()});
  run_ok(args);
}

// Points unixODBC at a private driver list for the life of the object: with
// `with_driver` the mdbtools driver under the Access driver's first name,
// else an empty list, so that no Access driver is found.
class DriverRegistration {
 public:
  explicit DriverRegistration(bool with_driver) {
    std::ofstream ini(dir_ / "odbcinst.ini");
    if (with_driver) {
      EXPECT_TRUE(fs::exists(MDBTOOLS_DRIVER)) << "odbc-mdbtools is not installed";
      ini << "[" << quillfeed::snapshot::ODBC_DRIVERS[0] << "]\n"
          << "Description=Access files through mdbtools\n"
          << "Driver=" << MDBTOOLS_DRIVER.string() << "\n";
    }
    ini.close();
    sysini_.emplace("ODBCSYSINI", dir_.path().string());
    instini_.emplace("ODBCINSTINI", "odbcinst.ini");
  }

 private:
  TempDir dir_;
  std::optional<ScopedEnv> sysini_, instini_;
};

// Copies the named corpus files into `dir`, each under its new name.
inline void copy_corpus(const fs::path& dir,
                        const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [from, to] : files)
    fs::copy_file(softtrade_corpus() / from, dir / to, fs::copy_options::overwrite_existing);
}

// Replaces every UTF-16 occurrence of `from` in the file with `to` (same
// length): a renamed column everywhere the file names it.
inline void rename_in_file(const fs::path& file, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  auto wide = [](const std::string& s) {
    std::string w;
    for (char c : s) w += std::string{c, '\0'};
    return w;
  };
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  in.close();
  std::string a = wide(from), b = wide(to);
  int count = 0;
  for (auto at = data.find(a); at != std::string::npos; at = data.find(a, at + b.size())) {
    data.replace(at, a.size(), b);
    ++count;
  }
  ASSERT_GT(count, 0) << from << " not in " << file;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
}

// A look into a snapshot database.
struct SnapshotView {
  sqlite3* db;

  std::vector<std::string> tables() const {
    return column_of("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  }
  std::vector<std::string> columns(const std::string& table) const {
    return column_of("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  }
  long long count(const std::string& table) const {
    auto v = column_of("SELECT count(*) FROM \"" + table + "\"");
    return v.empty() ? -1 : std::stoll(v[0]);
  }
  std::vector<std::string> column_of(const std::string& sql) const {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      auto text = sqlite3_column_text(s, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(s);
    return out;
  }
};

// An SQLite file opened read-only.
class SnapshotFile {
 public:
  explicit SnapshotFile(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  ~SnapshotFile() { sqlite3_close(db_); }
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;
  SnapshotView view() const { return {db_}; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace quillfeed::testing
