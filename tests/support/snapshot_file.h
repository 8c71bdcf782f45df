// Looks into a snapshot database (SQLite), for every suite that checks one:
// the tables, their columns and counts, and rows as the snapshot's values.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "snapshot/values.h"

namespace quillfeed::testing {

// A look into an open snapshot database.
struct SnapshotView {
  sqlite3* db;

  // The tables by name, SQLite's own left out.
  std::vector<std::string> tables() const {
    return column_of(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "ORDER BY name");
  }
  std::vector<std::string> columns(const std::string& table) const {
    return column_of("SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  }
  long long count(const std::string& table) const {
    auto v = column_of("SELECT count(*) FROM \"" + table + "\"");
    return v.empty() ? -1 : std::stoll(v[0]);
  }
  // The first column of a query's rows as SQLite gives it as text ("" for NULL).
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
  // A query's rows, each cell as the snapshot's value of its storage class.
  std::vector<std::vector<snapshot::Value>> rows(const std::string& sql) const {
    std::vector<std::vector<snapshot::Value>> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
    while (s && sqlite3_step(s) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int c = 0; c < sqlite3_column_count(s); ++c) row.push_back(value(s, c));
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  static snapshot::Value value(sqlite3_stmt* s, int column) {
    switch (sqlite3_column_type(s, column)) {
      case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(s, column));
      case SQLITE_FLOAT:
        return sqlite3_column_double(s, column);
      case SQLITE_NULL:
        return {};
      default:  // text, and a blob as its bytes
        return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, column)),
                           static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
    }
  }
};

// An SQLite file opened read-only.
class SnapshotFile {
 public:
  explicit SnapshotFile(const std::filesystem::path& path) {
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
