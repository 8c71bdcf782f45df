// Builds a snapshot with one large table of mixed values, writes its copy
// stream to a file (for the peer to load), then uploads it and reports the
// time and the memory the upload itself took.
//
//   upload_bench <postgres-uri> <schema> <rows> <csv-file>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "run/upload.h"
#include "tenant/pg.h"

namespace {

using namespace quillfeed;

using Database = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

constexpr const char* TABLE = "Bench__Ledger";

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(sqlite3_errmsg(db));
}

Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr));
  return Statement(stmt, sqlite3_finalize);
}

void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Ledger-like rows: ids, codes, free text with the odd comma, quote or line
// break, amounts, dates, names with accents, empty and missing values.
Database build_snapshot(std::int64_t rows) {
  sqlite3* raw = nullptr;
  sqlite3_open(":memory:", &raw);
  Database db(raw, sqlite3_close);
  check(db.get(), sqlite3_exec(db.get(),
                               "create table Bench__Ledger (TranId, AccCode, Description, Amount, "
                               "Qty, Posted, TranDate, Reference, Batch, Rate, Customer, Memo)",
                               nullptr, nullptr, nullptr));
  check(db.get(), sqlite3_exec(db.get(), "begin", nullptr, nullptr, nullptr));
  auto insert = prepare(db.get(), "insert into Bench__Ledger values (?,?,?,?,?,?,?,?,?,?,?,?)");
  static const char* const WORDS[] = {"Invoice",
                                      "Credit note",
                                      "Payment, thank you",
                                      "Freight \"express\"",
                                      "Stock adj.\r\nline 2",
                                      "GST adjustment",
                                      "Journal",
                                      "Opening balance"};
  static const char* const NAMES[] = {"Müller & Söhne", "Café Olé Ltd", "Smith, J", "Ōkawa Trading",
                                      "Brown Bros"};
  std::uint64_t seed = 88172645463325252ull;
  const auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  char text[64];
  for (std::int64_t i = 0; i < rows; ++i) {
    sqlite3_stmt* s = insert.get();
    const auto r = next();
    sqlite3_bind_int64(s, 1, i + 1);
    std::snprintf(text, sizeof text, "%lu-%03lu", static_cast<unsigned long>(1000 + r % 9000),
                  static_cast<unsigned long>(r >> 20) % 1000);
    bind_text(s, 2, text);
    bind_text(s, 3, std::string(WORDS[r % 8]) + " " + std::to_string(i % 977));
    sqlite3_bind_double(s, 4, static_cast<double>(static_cast<std::int64_t>(r % 10000000)) / 100);
    sqlite3_bind_double(s, 5, (r >> 8) % 5 == 0 ? 1.0 : static_cast<double>((r >> 8) % 1000) / 8);
    sqlite3_bind_int64(s, 6, static_cast<std::int64_t>((r >> 3) & 1));
    std::snprintf(text, sizeof text, "20%02lu-%02lu-%02luT00:00:00",
                  static_cast<unsigned long>(r >> 12) % 26 + 1,
                  static_cast<unsigned long>(r >> 17) % 12 + 1,
                  static_cast<unsigned long>(r >> 22) % 28 + 1);
    bind_text(s, 7, text);
    if (i % 3 == 0)
      sqlite3_bind_null(s, 8);
    else
      bind_text(s, 8, "REF" + std::to_string(r % 100000));
    sqlite3_bind_int64(s, 9, static_cast<std::int64_t>(r >> 1));
    sqlite3_bind_double(s, 10, static_cast<double>(r % 1000) * 1e-7);
    bind_text(s, 11, NAMES[(r >> 30) % 5]);
    if (i % 4 == 0)
      bind_text(s, 12, "");
    else
      bind_text(s, 12, "memo " + std::to_string(r % 7919));
    check(db.get(), sqlite3_step(s));
    sqlite3_reset(s);
  }
  check(db.get(), sqlite3_exec(db.get(), "commit", nullptr, nullptr, nullptr));
  return db;
}

// A line of /proc/self/status, in kibibytes.
long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: upload_bench <postgres-uri> <schema> <rows> <csv-file>\n");
    return 2;
  }
  const std::string uri = argv[1], schema = argv[2], csv_path = argv[4];
  const std::int64_t rows = std::stoll(argv[3]);
  try {
    auto snapshot = build_snapshot(rows);
    const auto written = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    {
      std::ofstream csv(csv_path, std::ios::binary);
      auto all = prepare(snapshot.get(), std::string("select * from ") + TABLE);
      upload::write_stream(all.get(),
                           [&](std::string_view chunk) { csv.write(chunk.data(), chunk.size()); });
      if (!csv) throw std::runtime_error("cannot write " + csv_path);
    }
    const std::chrono::duration<double> writing = std::chrono::steady_clock::now() - written;
    const double writing_cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const long before = status_kib("VmRSS");
    // Resets the peak resident size, so VmHWM afterwards covers the upload alone.
    std::ofstream("/proc/self/clear_refs") << "5";

    const auto start = std::chrono::steady_clock::now();
    const std::clock_t upload_cpu_start = std::clock();
    auto conn = pg::Connection::open(pg::parameters_of(uri));
    const auto totals = upload::upload(snapshot.get(), conn, schema, {});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double upload_cpu = static_cast<double>(std::clock() - upload_cpu_start) / CLOCKS_PER_SEC;

    std::printf(
        "stream_to_file_seconds=%.3f\nstream_cpu_seconds=%.3f\nupload_cpu_seconds=%.3f\nours_"
        "seconds=%.3f\nours_rows=%lld\nrss_before_kib=%ld\npeak_"
        "during_kib=%ld\n",
        writing.count(), writing_cpu, upload_cpu, took.count(), static_cast<long long>(totals.rows),
        before, status_kib("VmHWM"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
