// `agent jet-dump` of values that JSON has no plain form for (reals that are
// not numbers, text holding U+0000), and of tables large enough to be read
// in parts on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "jetcask/jetcask.h"

#include "jetforge/jetforge.h"
#include "platform/platform.h"
#include "testsupport.h"

namespace jetforge::testing {
namespace {

TEST(JetDump, NotANumberInfinitiesAndZeroCharactersKeepTheirValue) {
  quillfeed::testing::TempDir dir;
  Database db(Format::Jet4);
  auto& t = db.add_table("Odd", {{"Id", Type::Long}, {"Real", Type::Double}, {"Note", Type::Text}});
  const double inf = std::numeric_limits<double>::infinity();
  t.add_row({std::int64_t{1}, std::nan(""), std::string("a\0b", 3)});
  t.add_row({std::int64_t{2}, inf, std::string("plain")});
  t.add_row({std::int64_t{3}, -inf, Value{}});
  db.write(dir / "odd.mdb");

  auto run = quillfeed::platform::run_child(
      {quillfeed::testing::agent_program().string(), "jet-dump", (dir / "odd.mdb").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"table\": \"Odd\", \"columns\": [\"Id\", \"Real\", \"Note\"]}\n"
            "[1, \"NaN\", \"a\\u0000b\"]\n"
            "[2, \"Infinity\", \"plain\"]\n"
            "[3, \"-Infinity\", null]\n");
}

// A table of many pages, some rows moved to other pages and some long values
// in records of their own, with a small table after it.
Database large_table() {
  Database db(Format::Jet4);
  auto& big = db.add_table("Big", {{"Id", Type::Long}, {"Note", Type::Text}, {"Memo", Type::Memo}});
  for (std::int64_t i = 0; i < 30000; ++i) {
    std::string note = "row " + std::to_string(i) + std::string(40 + i % 50, 'x');
    std::string memo = i % 7 == 0 ? std::string(100 + i % 300, 'm') : std::string("short");
    big.add_row({i, note, memo}, i % 97 == 0 ? Placement::Moved : Placement::InPlace);
  }
  db.add_table("After", {{"Id", Type::Long}}).add_row({std::int64_t{7}});
  return db;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

TEST(JetDump, ALargeTableComesOutInRowOrder) {
  quillfeed::testing::TempDir dir;
  Database db = large_table();
  db.write(dir / "big.mdb");
  db.write_expected(dir / "big.expected.jsonl");
  ASSERT_GE(jetcask::Jetcask(dir / "big.mdb").get_table("Big")->page_count(), 300u);

  auto run = quillfeed::platform::run_child(
      {quillfeed::testing::agent_program().string(), "jet-dump", (dir / "big.mdb").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out == quillfeed::testing::read_file(dir / "big.expected.jsonl"));
}

TEST(JetDump, AnErrorPartWayEndsTheTableAfterTheRowsBeforeIt) {
  quillfeed::testing::TempDir dir;
  Database db = large_table();
  db.write(dir / "big.mdb");
  db.write_expected(dir / "big.expected.jsonl");

  // Big's row pages in file order, which is the order they are read. The
  // first slot of the one in the middle becomes a pointer cut short by the
  // page's end, which stops the table's reading there.
  jetcask::Jetcask parsed(dir / "big.mdb");
  const auto owner = static_cast<std::uint32_t>(
      std::find_if(parsed.catalog().begin(), parsed.catalog().end(), [](const auto& entry) {
        return entry.first == "Big";
      })->second);
  std::string file = quillfeed::testing::read_file(dir / "big.mdb");
  constexpr std::size_t PAGE = 4096, SLOTS = 14;
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(file[at]) |
                                    static_cast<unsigned char>(file[at + 1]) << 8);
  };
  std::vector<std::size_t> pages;
  for (std::size_t at = 0; at + PAGE <= file.size(); at += PAGE) {
    std::uint32_t page_owner = 0;
    std::memcpy(&page_owner, file.data() + at + 4, 4);
    if (file[at] == 1 && file[at + 1] == 1 && page_owner == owner) pages.push_back(at);
  }
  ASSERT_GE(pages.size(), 300u);
  const std::size_t spoiled = pages[pages.size() / 2];
  // The rows read before it: one per slot of the pages before it, but for
  // the slots of rows moved elsewhere, which are read through their pointer.
  std::size_t rows_before = 0;
  for (std::size_t at : pages) {
    if (at == spoiled) break;
    for (std::size_t slot = 0; slot < u16(at + 12); ++slot)
      if ((u16(at + SLOTS + 2 * slot) & 0x8000) == 0) ++rows_before;
  }
  ASSERT_GT(rows_before, 0u);
  file[spoiled + SLOTS] = static_cast<char>(0xFE);
  file[spoiled + SLOTS + 1] = static_cast<char>(0x4F);  // 0x4000 | 0x0FFE
  std::ofstream(dir / "big.mdb", std::ios::binary | std::ios::trunc) << file;

  auto run = quillfeed::platform::run_child(
      {quillfeed::testing::agent_program().string(), "jet-dump", (dir / "big.mdb").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("table Big: overflow pointer cut short"), std::string::npos) << run.err;
  const auto expected = lines_of(quillfeed::testing::read_file(dir / "big.expected.jsonl"));
  std::string want;
  for (std::size_t i = 0; i < 1 + rows_before; ++i) want += expected[i];
  want += expected[expected.size() - 2] + expected.back();  // the table after it, whole
  EXPECT_TRUE(run.out == want) << lines_of(run.out).size() << " lines, want " << 3 + rows_before;
}

}  // namespace
}  // namespace jetforge::testing
