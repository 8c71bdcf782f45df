// Builds a snapshot with one large table of mixed values and 55 small ones,
// writes the large table's copy stream to a file (for the peer to load), then
// uploads the snapshot and reports the time of the large table's copy, the
// time of the swap that puts all 56 tables in place, and the memory the upload
// itself took.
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

#include "pgadmin/pgadmin.h"
#include "run/marker.h"
#include "run/upload.h"
#include "snapshot/reader.h"
#include "tenant/pg.h"

namespace {

using namespace quillfeed;

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

constexpr const char* TABLE = "Bench__Ledger";
// With the large table, as many tables as the snapshot of a seven-year folder.
constexpr int SMALL_TABLES = 55;

Statement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
  return Statement(stmt, sqlite3_finalize);
}

// Ledger-like rows: ids, codes, free text with the odd comma, quote or line
// break, amounts, dates, names with accents, empty and missing values.
void add_ledger(snapshot::Snapshot& snapshot, std::int64_t rows) {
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
  std::int64_t i = 0;
  snapshot.add(TABLE, "Bench",
               {"TranId", "AccCode", "Description", "Amount", "Qty", "Posted", "TranDate",
                "Reference", "Batch", "Rate", "Customer", "Memo"},
               [&](std::vector<snapshot::Value>& row) {
                 if (i == rows) return false;
                 const auto r = next();
                 row[0] = i + 1;
                 std::snprintf(text, sizeof text, "%lu-%03lu",
                               static_cast<unsigned long>(1000 + r % 9000),
                               static_cast<unsigned long>(r >> 20) % 1000);
                 row[1] = std::string(text);
                 row[2] = std::string(WORDS[r % 8]) + " " + std::to_string(i % 977);
                 row[3] = static_cast<double>(static_cast<std::int64_t>(r % 10000000)) / 100;
                 row[4] = (r >> 8) % 5 == 0 ? 1.0 : static_cast<double>((r >> 8) % 1000) / 8;
                 row[5] = static_cast<std::int64_t>((r >> 3) & 1);
                 std::snprintf(text, sizeof text, "20%02lu-%02lu-%02luT00:00:00",
                               static_cast<unsigned long>(r >> 12) % 26 + 1,
                               static_cast<unsigned long>(r >> 17) % 12 + 1,
                               static_cast<unsigned long>(r >> 22) % 28 + 1);
                 row[6] = std::string(text);
                 if (i % 3 == 0)
                   row[7] = std::monostate{};
                 else
                   row[7] = "REF" + std::to_string(r % 100000);
                 row[8] = static_cast<std::int64_t>(r >> 1);
                 row[9] = static_cast<double>(r % 1000) * 1e-7;
                 row[10] = std::string(NAMES[(r >> 30) % 5]);
                 row[11] = i % 4 == 0 ? std::string() : "memo " + std::to_string(r % 7919);
                 ++i;
                 return true;
               });
}

// Small tables standing in for the rest of a company, so that the swap puts as
// many tables in place as a seven-year folder has.
void add_small_tables(snapshot::Snapshot& snapshot, int count) {
  for (int t = 0; t < count; ++t) {
    int left = 50;
    snapshot.add("Bench__Small" + std::to_string(100 + t), "Bench", {"Id", "Name"},
                 [&](std::vector<snapshot::Value>& row) {
                   if (left == 0) return false;
                   row[0] = static_cast<std::int64_t>(left--);
                   row[1] = std::string("name");
                   return true;
                 });
  }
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
    snapshot::Snapshot snapshot;
    add_ledger(snapshot, rows);
    add_small_tables(snapshot, SMALL_TABLES);
    const auto written = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    {
      std::ofstream csv(csv_path, std::ios::binary);
      auto all = prepare(snapshot.db(), std::string("select * from ") + TABLE);
      upload::write_stream(all.get(),
                           [&](std::string_view chunk) { csv.write(chunk.data(), chunk.size()); });
      if (!csv) throw std::runtime_error("cannot write " + csv_path);
    }
    const std::chrono::duration<double> writing = std::chrono::steady_clock::now() - written;
    const double writing_cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const long before = status_kib("VmRSS");
    // Resets the peak resident size, so VmHWM afterwards covers the upload alone.
    std::ofstream("/proc/self/clear_refs") << "5";

    // The large table's copy is timed to its "uploaded" line; the swap from
    // the line after the last copy to the end of the upload.
    using Clock = std::chrono::steady_clock;
    Clock::time_point copied, swap_start;
    upload::Options options;
    options.log = [&](const std::string& line) {
      if (line.starts_with(std::string("  uploaded ") + TABLE + ":")) copied = Clock::now();
      if (line.starts_with("  copy data sent")) swap_start = Clock::now();
    };
    const auto start = Clock::now();
    const std::clock_t upload_cpu_start = std::clock();
    auto conn = pg::Connection::open(pgadmin::parameters_of(uri));
    conn.exec("select set_config('search_path', $1, false)", {pg::quote_ident(schema)});
    marker::ensure(conn);
    upload::RunInfo run{marker::start(conn, "bench", "bench"), 1, "bench", 45};
    const auto totals = upload::upload(
        snapshot, conn, schema, run, nullptr,
        [&](const upload::Totals& t) { marker::finish(conn, run.id, {}, t.tables, t.rows); },
        options);
    const auto end = Clock::now();
    const std::chrono::duration<double> took = copied - start;
    const std::chrono::duration<double> swap = end - swap_start;
    const double upload_cpu = static_cast<double>(std::clock() - upload_cpu_start) / CLOCKS_PER_SEC;

    std::printf(
        "stream_to_file_seconds=%.3f\nstream_cpu_seconds=%.3f\nupload_cpu_seconds=%.3f\nours_"
        "seconds=%.3f\nours_rows=%lld\nswap_seconds=%.3f\nswap_tables=%d\nrss_before_kib=%ld\n"
        "peak_during_kib=%ld\n",
        writing.count(), writing_cpu, upload_cpu, took.count(),
        static_cast<long long>(totals.rows - SMALL_TABLES * 50), swap.count(), totals.tables,
        before, status_kib("VmHWM"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
