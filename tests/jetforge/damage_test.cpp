// Files with one form of damage each, read by whole `agent` processes: the
// damage is named on jet-dump's standard error and in probe, and every row
// and value that can be read still comes out.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "jetforge/jetforge.h"
#include "platform/platform.h"
#include "testsupport.h"

namespace jetforge::testing {
namespace {

namespace fs = std::filesystem;

// This is the program under test. Every test here starts it as a separate process, so exit codes
// and both output streams are checked as they would appear to a user.
std::string agent() { return quillfeed::testing::agent_program().string(); }

// Each Case is one damaged sample. counts and reason describe the single line jet-dump must print
// on standard error, and rows, values, properties and pages are the numbers probe must report for
// the damaged table.
struct Case {
  const char* sample;
  const char* counts;  // as jet-dump words them
  const char* reason;  // a pattern of the first reason
  std::int64_t rows, values, properties, pages;

  // The whole line jet-dump prints on standard error.
  std::regex line() const {
    // counts is inserted unescaped, so it must hold no regex characters, while reason is already a
    // pattern; under regex_match the whole of standard error must be exactly this one line,
    // newline included.
    return std::regex("Item: " + std::string(counts) + " \\(" + reason + "\\)\n");
  }
};

// The order must follow damage_samples(), which EveryFormHasItsCase checks. In each case exactly
// one of the four numbers is nonzero, matching the single kind of thing left out.
const Case CASES[] = {
    {"zero-column-count", "1 row left out", R"(page \d+, row 1: column count 0)", 1, 0, 0, 0},
    {"impossible-column-count", "1 row left out",
     R"(page \d+, row 2: column count 65535 does not fit the row of \d+ bytes)", 1, 0, 0, 0},
    {"row-offset-outside-page", "1 row left out",
     R"(page \d+, row \d+: offset 4096 outside the page of 4096 bytes)", 1, 0, 0, 0},
    {"middle-row-offset-outside-page", "1 row left out",
     R"(page \d+, row 4: offset 4096 outside the page of 4096 bytes)", 1, 0, 0, 0},
    {"value-outside-row", "1 value left out",
     R"(page \d+, row 3: column Code: value at \d+ to \d+ outside the row of \d+ bytes)", 0, 1, 0,
     0},
    {"long-value-chain-to-missing-page", "1 value left out",
     R"(page \d+, row 5: column Notes: long-value chain breaks: page \d+, record 0 is no data page)",
     0, 1, 0, 0},
    {"undecodable-property-blob", "1 property left out",
     R"(property blob of \d+ bytes, catalog row \d+: does not decode)", 0, 0, 1, 0},
    {"property-blob-breaks-off", "1 property left out",
     R"(the property blob breaks off at byte \d+ of \d+)", 0, 0, 1, 0},
    {"page-of-another-owner", "1 page left out",
     R"(page \d+ of 13 records is in the table's usage map but names page \d+ as its owner)", 0, 0,
     0, 1},
    {"undecodable-row-page", "1 page left out",
     R"(page \d+ is in the table's usage map but its header does not decode: .+)", 0, 0, 0, 1},
    {"row-page-of-another-kind", "1 page left out",
     R"(page \d+ is in the table's usage map but is not a data page)", 0, 0, 0, 1},
    {"every-row-page-of-another-owner", "2 pages left out",
     R"(page \d+ of 27 records is in the table's usage map but names page \d+ as its owner)", 0, 0,
     0, 2},
};

class Damage : public ::testing::Test {
 protected:
  // All samples are written once into one folder shared by the tests of this suite; the folder
  // lives until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    dir_ = new quillfeed::testing::TempDir;
    write_damage_samples(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Each sample has its own subfolder, which holds STMast.mdb and its expected file.
  static fs::path folder(const char* sample) { return dir_->path() / sample; }
  static quillfeed::testing::TempDir* dir_;
};
quillfeed::testing::TempDir* Damage::dir_ = nullptr;

// The two are compared as ordered lists, so a new sample without a case, or a case out of place,
// fails here.
TEST_F(Damage, EveryFormHasItsCase) {
  std::vector<std::string> samples, cases;
  for (const auto& s : damage_samples()) samples.push_back(s.name);
  for (const auto& c : CASES) cases.push_back(c.sample);
  EXPECT_EQ(samples, cases);
}

TEST_F(Damage, JetDumpNamesTheDamageAndPrintsEveryReadableRow) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.sample);
    const fs::path file = folder(c.sample) / "STMast.mdb";
    const std::string readable = quillfeed::testing::read_file(file.string() + ".expected.jsonl");
    // jet-dump must print exactly the readable rows from the expected file and still exit with 0.
    auto run = quillfeed::platform::run_child({agent(), "jet-dump", file.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, readable);
    ASSERT_FALSE(run.err.empty());
    EXPECT_TRUE(std::regex_match(run.err, c.line())) << run.err;

    // With --strict the same rows and the same reason must come out; only the exit code changes,
    // to 4.
    auto strict = quillfeed::platform::run_child({agent(), "jet-dump", "--strict", file.string()});
    EXPECT_EQ(strict.exit_code, 4) << strict.err;
    EXPECT_EQ(strict.out, readable);
    EXPECT_EQ(strict.err, run.err);
  }
}

TEST_F(Damage, ProbeListsTheDamagedTable) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.sample);
    auto run =
        quillfeed::platform::run_child({agent(), "probe", folder(c.sample).string(), "--json"});
    auto j = nlohmann::json::parse(run.out);
    // The rows of Item are counted from the expected file: an object line starts a table, and each
    // array line after the Item header is one row.
    std::int64_t rows = 0;
    std::istringstream lines(
        quillfeed::testing::read_file(folder(c.sample) / "STMast.mdb.expected.jsonl"));
    std::string line, table;
    while (std::getline(lines, line)) {
      auto item = nlohmann::json::parse(line);
      if (item.is_object())
        table = item["table"];
      else if (table == "Item")
        ++rows;
    }
    EXPECT_EQ(j["rows"], rows);
    // A table left with no rows is not read at all, but its damage is still named.
    EXPECT_EQ(run.exit_code, rows > 0 ? 0 : 1) << run.err;
    EXPECT_EQ(j["ok"], rows > 0);
    // Exactly one damaged table may be listed, named by its file's stem and its table name joined
    // with two underscores.
    ASSERT_EQ(j["damaged"].size(), 1u) << run.out;
    const auto& d = j["damaged"][0];
    EXPECT_EQ(d["table"], "STMast__Item");
    EXPECT_EQ(d["file"], "STMast.mdb");
    // All four counts must match the case exactly, so the three that do not apply must be zero.
    EXPECT_EQ(d["rows"], c.rows);
    EXPECT_EQ(d["values"], c.values);
    EXPECT_EQ(d["properties"], c.properties);
    EXPECT_EQ(d["pages"], c.pages);
    std::string reason = d["reason"];
    // regex_match needs the pattern to cover the whole reason, not just part of it.
    EXPECT_TRUE(std::regex_match(reason, std::regex(c.reason))) << reason;
  }
}

TEST_F(Damage, SoundFileNamesNothing) {
  quillfeed::testing::TempDir dir;
  Database db(Format::Jet4);
  auto& t = db.add_table("Item",
                         {{"Code", Type::Text, 20}, {"Price", Type::Money, 0, 0, 18, "Standard"}});
  // This is one row in a table with a formatted money column; 12500 means 1.2500, since money is
  // counted in ten-thousandths.
  t.add_row({std::string("A1"), std::int64_t{12500}});
  db.write(dir / "STMast.mdb");
  auto run = quillfeed::platform::run_child(
      {agent(), "jet-dump", "--strict", (dir / "STMast.mdb").string()});
  // Even under --strict, a sound file must exit with 0 and print nothing on standard error.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  auto probe = quillfeed::platform::run_child({agent(), "probe", dir.path().string(), "--json"});
  // probe must leave the damaged key out altogether rather than give it as an empty list.
  EXPECT_FALSE(nlohmann::json::parse(probe.out).contains("damaged")) << probe.out;
}

}  // namespace
}  // namespace jetforge::testing
