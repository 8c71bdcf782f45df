// SQLite's large allocations served from reserved memory: their bytes through
// every change of size, and snapshots one after another and side by side
// holding their rows as the memory is taken, reused and given back.
#include "snapshot/page_memory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "snapshot/reader.h"
#include "snapshot/table_writer.h"

using namespace quillfeed::snapshot;

namespace {

// The first snapshot of the process routes SQLite's allocations; later it is
// too late to change them.
TEST(PageMemory, IsInPlaceFromTheFirstSnapshotOn) {
  Snapshot snapshot;
  EXPECT_FALSE(use_page_memory());
  // A large block is rounded to the 256-byte grain, its size kept in front of
  // it in 16 bytes: SQLite's own allocator rounds to 8.
  void* p = sqlite3_malloc(40000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((static_cast<std::size_t>(sqlite3_msize(p)) + 16) % 256, 0u);
  EXPECT_GE(sqlite3_msize(p), 40000u);
  sqlite3_free(p);
}

// A block keeps its bytes whatever its size becomes: small to large, within
// and beyond the largest size served, and back.
TEST(PageMemory, ABlockKeepsItsBytesThroughEveryChangeOfSize) {
  Snapshot snapshot;
  const int sizes[] = {100, 40000, 70000, 70001, 300000, 1000, 3 << 20, 65536, 32768, 8};
  int size = 64;
  auto* p = static_cast<unsigned char*>(sqlite3_malloc(size));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(i * 7);
  for (int next : sizes) {
    p = static_cast<unsigned char*>(sqlite3_realloc(p, next));
    ASSERT_NE(p, nullptr) << next;
    ASSERT_GE(sqlite3_msize(p), static_cast<sqlite3_uint64>(next));
    const int kept = std::min(size, next);
    for (int i = 0; i < kept; ++i)
      ASSERT_EQ(p[i], static_cast<unsigned char>(i * 7)) << "byte " << i << " at " << next;
    for (int i = kept; i < next; ++i) p[i] = static_cast<unsigned char>(i * 7);
    size = next;
  }
  sqlite3_free(p);
}

// What SQL reads back of table T: rows, the sum of I and of the texts' lengths,
// and the first and last text.
std::string summary(sqlite3* db) {
  Statement s(db,
              "SELECT count(*) || '/' || sum(I) || '/' || sum(length(T)) || '/' || min(T) || '/' "
              "|| max(T) FROM T");
  EXPECT_TRUE(step(s.get()));
  return reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
}

// Fills table T with `rows` rows of a few hundred bytes each: many 64 KiB pages.
void fill(sqlite3* db, int rows, int seed) {
  exec(db, "PRAGMA page_size=65536");
  exec(db, "CREATE TABLE T (I, T)");
  exec(db, "BEGIN");
  Statement insert(db, "INSERT INTO T VALUES (?, ?)");
  for (int n = 0; n < rows; ++n) {
    std::string text(static_cast<std::size_t>(100 + (n * 37 + seed) % 400),
                     static_cast<char>('a' + (n + seed) % 26));
    sqlite3_bind_int64(insert.get(), 1, std::int64_t{n} * seed);
    sqlite3_bind_text(insert.get(), 2, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    ASSERT_FALSE(step(insert.get()));
    sqlite3_reset(insert.get());
  }
  exec(db, "COMMIT");
}

// Snapshots of several megabytes, one after the other (the memory given back
// between them) and side by side (the blocks of one freed while the other
// still holds its own), each reading back what was written to it.
TEST(PageMemory, SnapshotsOneAfterAnotherAndSideBySideHoldTheirRows) {
  constexpr int ROWS = 40000;
  std::string expected[3];
  for (int seed = 1; seed <= 3; ++seed) {
    Snapshot alone;
    fill(alone.db(), ROWS, seed);
    expected[seed - 1] = summary(alone.db());
  }
  ASSERT_NE(expected[0], expected[1]);

  auto first = std::make_unique<Snapshot>();
  auto second = std::make_unique<Snapshot>();
  fill(first->db(), ROWS, 1);
  fill(second->db(), ROWS, 2);
  first.reset();
  Snapshot third;
  fill(third.db(), ROWS, 3);
  EXPECT_EQ(summary(second->db()), expected[1]);
  EXPECT_EQ(summary(third.db()), expected[2]);
  second.reset();
  EXPECT_EQ(summary(third.db()), expected[2]);
}

}  // namespace
