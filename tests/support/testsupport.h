// What many suites share: temporary folders, the tenant database of the test
// run, and tenants provisioned the way the hosting side provisions them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pgadmin/pgadmin.h"
#include "platform/platform.h"
#include "tenant/pg.h"

namespace quillfeed::testing {

// A fresh folder under the temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The checkout's root, and the read-only corpus beside it.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
std::filesystem::path corpus_dir();  // ../shared/jet-corpus
// The programs of this build that suites run whole: the agent, jetforge,
// and tests/support/fail_syscall.cpp.
std::filesystem::path agent_program();
std::filesystem::path jetforge_program();
std::filesystem::path fail_syscall_program();

// Runs a program and fails the calling test when it does not end with 0.
platform::ChildResult run_ok(const std::vector<std::string>& argv);

// `jetforge sample-company DIR ARGS...`: a SoftTrade company folder in DIR,
// which it returns. Throws (failing the test) when jetforge fails.
std::filesystem::path sample_company(const std::filesystem::path& dir,
                                     std::vector<std::string> args);

// mdb-export (mdbtools, run as a black box) of one table: the rows with their
// cells split and unquoted, the column names first when `header`. Binary
// cells are hex, dates "%Y-%m-%d %H:%M:%S"; moved rows come last.
std::vector<std::vector<std::string>> mdb_export(const std::filesystem::path& file,
                                                 const std::string& table, bool header = false);

// A whole file as bytes; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes the bytes as the whole file.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A superuser connection to the test server (QF_TEST_PG_ADMIN), to its
// shared database or to the one named. Fails the calling test when the server
// is missing: tests that need it never skip.
pg::Connection admin();
pg::Connection admin(const std::string& database);

// A database of one test's own, for a test that injects faults into the
// server (event triggers, locks, terminated sessions) which must not reach
// the other tests that run beside it. Dropped with its sessions at the end.
class ScratchDatabase {
 public:
  ScratchDatabase();
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// The direct-endpoint ref that resolves to the test server, and one that
// resolves to a closed loopback address.
inline constexpr const char* TEST_REF = "qftest";
inline constexpr const char* CLOSED_REF = "qfclosed";

struct Tenant {
  std::string slug;  // unique per call
  std::string name;  // a client name with a non-ASCII letter
  std::string role;
  std::string password;
  std::string ref = TEST_REF;
  std::string host = "127.0.0.1";
  std::string schema;  // "raw_" + slug
  std::string database = "postgres";
};

struct TenantOptions {
  std::string password;      // empty: a generated one
  bool pooler_login = true;  // false: the pooler does not know the tenant
  std::string ref = TEST_REF;
  std::string database = "postgres";  // a ScratchDatabase's name for a test of its own
};

// Creates the tenant role, its schema (in options.database) and its pooler
// login on the test server.
Tenant provision_tenant(const TenantOptions& options = {});

// A connection as the tenant's own role through the direct route (for checks).
pg::Connection tenant_connection(const Tenant& tenant);

}  // namespace quillfeed::testing
