// What the reader's suites share: company folders copied from the corpus and
// the Access driver registered under its Windows name.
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

#include "expected_values.h"
#include "platform/platform.h"
#include "scoped_env.h"
#include "snapshot/odbc.h"
#include "snapshot_file.h"
#include "testsupport.h"

namespace quillfeed::testing {

namespace fs = std::filesystem;

inline fs::path softtrade_corpus() { return corpus_dir() / "softtrade"; }

// The odbc-mdbtools driver library, as the package installs it.
inline const fs::path MDBTOOLS_DRIVER = "/usr/lib/x86_64-linux-gnu/odbc/libmdbodbc.so";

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

}  // namespace quillfeed::testing
