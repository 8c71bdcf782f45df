/*
 * Provides the shared test helpers. One group makes temporary folders and scratch databases whose
 * names end in a random token, and removes them on destruction. Another builds paths to this
 * build's programs, runs child programs and fails the test on a nonzero exit, and splits
 * mdb-export's CSV output into rows and cells. The last group opens superuser connections from
 * QF_TEST_PG_ADMIN, creates tenant roles, schemas and pooler logins with them, and then connects
 * as the role that provision_tenant created.
 */
#include "testsupport.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <utility>

namespace quillfeed::testing {
namespace fs = std::filesystem;

namespace {

// The generator is thread_local and seeded once per thread from random_device, so suites running
// threads never share its state. sizeof(kChars) counts the terminating NUL, so the minus one
// limits picks to the 36 letters and digits.
std::string random_token(size_t length) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (size_t i = 0; i < length; ++i) s += kChars[rng() % (sizeof(kChars) - 1)];
  return s;
}

}  // namespace

TempDir::TempDir() {
  // Twelve random characters give a name like qf-test-xxxxxxxxxxxx, and create_directories makes
  // it along with any missing parents.
  path_ = fs::temp_directory_path() / ("qf-test-" + random_token(12));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added first so remove_all can enter and delete folders a test made
  // read-only. The error_code overloads keep the destructor from throwing, and failures are
  // ignored.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path source_dir() { return QF_SOURCE_DIR; }
fs::path binary_dir() { return QF_BINARY_DIR; }

// Each program path is a fixed location under the build directory; nothing checks here that the
// file exists.
fs::path agent_program() { return binary_dir() / "src" / "programs" / "agent"; }
fs::path jetforge_program() { return binary_dir() / "tools" / "jetforge" / "jetforge"; }
fs::path fail_syscall_program() { return binary_dir() / "tests" / "fail_syscall"; }

platform::ChildResult run_ok(const std::vector<std::string>& argv) {
  auto result = platform::run_child(argv);
  // The failure message carries the program, its first argument and the captured stdout and
  // stderr. EXPECT does not stop the test, so the result is returned either way and callers check
  // exit_code themselves, as sample_company does.
  EXPECT_EQ(result.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << "\n"
                                 << result.out << result.err;
  return result;
}

fs::path sample_company(const fs::path& dir, std::vector<std::string> args) {
  if (!fs::exists(jetforge_program()))
    throw std::runtime_error("build the jetforge target first: no " + jetforge_program().string());
  // The three leading arguments go in front of the caller's, giving jetforge sample-company DIR
  // followed by ARGS.
  args.insert(args.begin(), {jetforge_program().string(), "sample-company", dir.string()});
  // A test cannot go on without its company.
  if (run_ok(args).exit_code != 0) throw std::runtime_error("jetforge sample-company failed");
  return dir;
}

std::vector<std::vector<std::string>> mdb_export(const fs::path& file, const std::string& table,
                                                 bool header) {
  std::vector<std::string> argv = {
      "mdb-export",        "-b",          "hex", "-D", "%Y-%m-%d %H:%M:%S", "-T",
      "%Y-%m-%d %H:%M:%S", file.string(), table};
  // Without a header, -H is placed right after the program name, ahead of the other options.
  if (!header) argv.insert(argv.begin() + 1, "-H");
  // CSV: texts in double quotes, which are doubled inside; a text may hold
  // commas, line ends and any other byte.
  const std::string out = run_ok(argv).out;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false;
  // Quote state decides what a comma or newline means. For example, "a""b",c followed by a newline
  // opens a quote, turns the doubled quote into one, closes at the quote before the comma, and
  // yields the single row {a"b, c}.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (quoted && c == '"' && i + 1 < out.size() && out[i + 1] == '"') {
      cell += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (quoted || (c != ',' && c != '\n')) {
      cell += c;
    } else {
      row.push_back(std::move(cell));
      cell.clear();
      if (c == '\n') rows.push_back(std::exchange(row, {}));
    }
  }
  // This keeps a last row that lacks a final newline. After a trailing newline both cell and row
  // are empty, so no empty row is added.
  if (!cell.empty() || !row.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}
// The corpus lives beside the source directory, under its parent, in shared/jet-corpus.
fs::path corpus_dir() { return source_dir().parent_path() / "shared" / "jet-corpus"; }

// An empty name keeps whatever dbname the URI itself gives.
pg::Connection admin() { return admin(""); }

pg::Connection admin(const std::string& database) {
  const char* uri = std::getenv("QF_TEST_PG_ADMIN");
  // A missing or empty variable records a nonfatal failure and then throws, so the caller never
  // gets a connection.
  if (!uri || !*uri) {
    ADD_FAILURE() << "QF_TEST_PG_ADMIN is not set: run the tests through scripts/test";
    throw std::runtime_error("no test server");
  }
  auto params = pgadmin::parameters_of(uri);
  if (!database.empty()) {
    // Every dbname taken from the URI is removed before the named one is added, so exactly one
    // dbname is sent.
    std::erase_if(params, [](const auto& p) { return p.first == "dbname"; });
    params.emplace_back("dbname", database);
  }
  return pg::Connection::open(params);
}

// The database is created through an admin connection to the server's default database.
// quote_ident keeps the generated name a single identifier.
ScratchDatabase::ScratchDatabase() : name_("qf_scratch_" + random_token(12)) {
  admin().exec("create database " + pg::quote_ident(name_));
}

ScratchDatabase::~ScratchDatabase() {
  // "with (force)" ends any sessions still attached so the drop can proceed. Exceptions become a
  // test failure instead of leaving the destructor.
  try {
    admin().exec("drop database if exists " + pg::quote_ident(name_) + " with (force)");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "could not drop " << name_ << ": " << e.what();
  }
}

Tenant provision_tenant(const TenantOptions& options) {
  Tenant t;
  // A slug of t plus 10 characters also yields role_<slug> and raw_<slug>. The name carries é so
  // tests exercise non-ASCII text.
  t.slug = "t" + random_token(10);
  t.name = "Tenant Café " + t.slug;
  t.role = "role_" + t.slug;
  t.password = options.password.empty() ? "pw-" + random_token(16) : options.password;
  t.ref = options.ref;
  t.schema = "raw_" + t.slug;
  t.database = options.database;
  auto db = admin();
  const auto role = pg::quote_ident(t.role);
  const auto schema = pg::quote_ident(t.schema);
  // The role must exist before the schema can name it as owner. The schema is made in
  // options.database because schemas belong to one database, while roles and their search_path are
  // server-wide.
  db.exec("create role " + role + " login password " + pg::quote_literal(t.password));
  admin(t.database).exec("create schema " + schema + " authorization " + role);
  db.exec("alter role " + role + " set search_path = " + schema);
  if (options.pooler_login) {
    // The pooler login is named role.ref and is a member of the tenant role, with the same
    // password. Its session switches to the tenant role and schema on login.
    const auto pooler = pg::quote_ident(t.role + "." + t.ref);
    db.exec("create role " + pooler + " login password " + pg::quote_literal(t.password) +
            " in role " + role);
    db.exec("alter role " + pooler + " set role = " + pg::quote_literal(t.role));
    db.exec("alter role " + pooler + " set search_path = " + schema);
  }
  return t;
}

pg::Connection tenant_connection(const Tenant& tenant) {
  return pg::Connection::open({{"host", "127.0.0.1"},
                               {"port", "5432"},
                               {"dbname", tenant.database},
                               {"user", tenant.role},
                               {"password", tenant.password},
                               {"sslmode", "require"}});
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream truncates the file and closes at the end of the statement. An unopenable
  // path writes nothing and reports nothing.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // When the file cannot be opened, inserting its null buffer writes nothing, so the result is "".
  text << in.rdbuf();
  return text.str();
}

}  // namespace quillfeed::testing
