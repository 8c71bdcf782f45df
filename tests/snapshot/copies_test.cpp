// Copies that are the file as it stood: a file rewritten while it is copied
// is copied again, and one that never holds still is not copied at all.
#include "snapshot/copies.h"
#include "snapshot/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "testsupport.h"

namespace quillfeed::snapshot {
namespace {

using namespace std::chrono_literals;
using quillfeed::testing::read_file;
using quillfeed::testing::TempDir;

void write_over(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Five pieces of one letter each: a copy torn between two versions differs
// from both.
std::string version(char letter) { return std::string(5 * 4096, letter); }

TEST(CopyStable, ACopyIsTakenOnlyOfAFileThatHeldStill) {
  struct Case {
    const char* name;
    int rewrites;  // how many copies have the file rewritten under them; -1 every copy
    std::vector<std::chrono::milliseconds> pauses;  // taken between tries
    bool copied;
  };
  const Case cases[] = {
      {"left alone", 0, {}, true},
      {"rewritten during the first copy", 1, {10ms}, true},
      {"rewritten during three copies", 3, {10ms, 20ms, 40ms}, true},
      {"never still", -1, {10ms, 20ms, 40ms, 80ms}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "STTran26.mdb";
    write_over(file, version('a'));

    CopyOptions options;
    options.pauses = {10ms, 20ms, 40ms, 80ms};
    std::vector<std::chrono::milliseconds> paused;
    options.pause = [&](std::chrono::milliseconds pause) { paused.push_back(pause); };
    options.piece_bytes = 4096;
    int rewrites = 0;
    options.after_piece = [&](const std::filesystem::path& live, int piece) {
      if (piece != 1 || (c.rewrites >= 0 && rewrites >= c.rewrites)) return;
      write_over(live, version(read_file(live)[0] == 'a' ? 'b' : 'a'));
      ++rewrites;
    };
    std::vector<std::string> said;

    const auto copy = copy_stable(file, read_in_place(file, options), options,
                                  [&](const std::string& line) { said.push_back(line); });

    EXPECT_EQ(paused, c.pauses);
    EXPECT_EQ(said.size(), c.pauses.size());
    if (!said.empty()) {
      EXPECT_EQ(said[0], "  STTran26.mdb changed while it was copied - copying it again in 0.01s");
    }
    if (c.copied) {
      EXPECT_TRUE(copy.changing.empty());
      EXPECT_NE(copy.path, file);
      EXPECT_EQ(read_file(copy.path), read_file(file)) << "the copy is the file as it now is";
      EXPECT_EQ(copy.digest, read_in_place(file).digest);
    } else {
      EXPECT_EQ(copy.changing, "STTran26.mdb kept changing while it was copied");
      EXPECT_TRUE(copy.path.empty());
      EXPECT_TRUE(copy.digest.empty());
    }
  }
}

// The reading in place and the copy agree on the digest of the same bytes.
TEST(CopyStable, ReadingInPlaceAndCopyingGiveTheSameDigest) {
  TempDir dir;
  const auto file = dir / "AcMast.mdb";
  write_over(file, version('x') + "tail");
  const auto reading = read_in_place(file);
  EXPECT_TRUE(reading.still());
  EXPECT_EQ(reading.before.size, 5 * 4096 + 4u);
  const auto copy = copy_with_digest(file);
  EXPECT_EQ(copy.digest, reading.digest);
  EXPECT_FALSE(read_in_place(dir / "missing.mdb").still());
}

}  // namespace
}  // namespace quillfeed::snapshot

namespace quillfeed::snapshot {
namespace {

// A run whose files are the bytes of the last upload copies none of them: the
// digests it asks about are taken where the files lie.
TEST(CopyStable, OnlyFilesThatDifferFromTheRecordedDigestsAreCopied) {
  TempDir dir;
  for (const char* name : {"AcMast.mdb", "STMast.mdb", "STTran25.mdb"})
    write_over(dir / name, version(name[2]));
  std::map<std::string, std::map<std::string, std::string>> recorded;
  const auto build = [&] {
    std::set<std::string> copied;
    CopyOptions options;
    options.piece_bytes = 4096;
    options.after_piece = [&](const std::filesystem::path& file, int) {
      copied.insert(file.filename().string());
    };
    Reuse reuse = [&](const StemFiles& files) -> std::optional<std::vector<TableInfo>> {
      const bool same = recorded[files.stem] == files.digests;
      recorded[files.stem] = files.digests;
      if (!same) return std::nullopt;
      return std::vector<TableInfo>{};
    };
    build_sqlite(dir.path(), {}, reuse, options);
    return copied;
  };

  EXPECT_EQ(build(), (std::set<std::string>{"AcMast.mdb", "STMast.mdb", "STTran25.mdb"}));
  EXPECT_EQ(build(), std::set<std::string>{});
  write_over(dir / "STTran25.mdb", version('z'));
  EXPECT_EQ(build(), std::set<std::string>{"STTran25.mdb"});
  EXPECT_EQ(build(), std::set<std::string>{});
}

}  // namespace
}  // namespace quillfeed::snapshot

namespace quillfeed::snapshot {
namespace {

// The readings a run takes ahead, while it waits on the server, are those of
// the files a read of the folder looks at; each is handed out once, and a
// file asked for again is read as it is then.
TEST(ReadAhead, EachFileIsHandedOutOnceAndThenReadAnew) {
  TempDir dir;
  for (const char* name : {"STTran25.mdb", "AcMast.mdb", "STMast.mdb", "notes.mdb"})
    write_over(dir / name, version(name[2]));
  const auto files = source_files(dir.path());
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{dir / "AcMast.mdb", dir / "STMast.mdb",
                                                       dir / "STTran25.mdb"}));
  CopyOptions options;
  options.ahead = std::make_shared<ReadAhead>(files, options);
  const auto before = read_in_place(dir / "STTran25.mdb");

  EXPECT_EQ(options.ahead->take(dir / "AcMast.mdb")->digest,
            read_in_place(dir / "AcMast.mdb").digest);
  EXPECT_FALSE(options.ahead->take(dir / "AcMast.mdb")) << "handed out once";
  EXPECT_FALSE(options.ahead->take(dir / "notes.mdb")) << "not on the list";
  write_over(dir / "STTran25.mdb", version('z'));
  EXPECT_EQ(read_in_place(dir / "STTran25.mdb", options).digest, before.digest)
      << "the reading taken ahead";
  EXPECT_NE(read_in_place(dir / "STTran25.mdb", options).digest, before.digest) << "read anew";
}

// A file that changed after it was read ahead is copied only once a reading
// and a copy agree, as when it changes while it is copied; the run's hook
// sees every copy before it is written.
TEST(ReadAhead, AFileChangedSinceItsReadingIsCopiedAsItNowIs) {
  TempDir dir;
  for (const char* name : {"AcMast.mdb", "STTran25.mdb"}) write_over(dir / name, version(name[2]));
  std::vector<std::string> events;
  CopyOptions options;
  options.piece_bytes = 4096;
  options.pause = [](std::chrono::milliseconds) {};
  options.before_copy = [&] { events.push_back("before copy"); };
  options.after_piece = [&](const std::filesystem::path& file, int piece) {
    if (piece == 0) events.push_back("copying " + file.filename().string());
  };
  options.ahead = std::make_shared<ReadAhead>(source_files(dir.path()), options);
  options.ahead->take({});  // waits for the readings
  write_over(dir / "STTran25.mdb", version('z'));
  std::vector<std::string> said;

  const auto snapshot = build_sqlite(
      dir.path(), [&](const std::string& line) { said.push_back(line); }, {}, options);

  EXPECT_EQ(events, (std::vector<std::string>{"before copy", "copying AcMast.mdb", "before copy",
                                              "copying STTran25.mdb", "before copy",
                                              "copying STTran25.mdb"}));
  EXPECT_THAT(said, ::testing::Contains(
                        "  STTran25.mdb changed while it was copied - copying it again in 0.5s"));
  for (const auto& stem : snapshot.stems()) {
    if (stem.stem == "STTran25") {
      EXPECT_EQ(stem.digests.at("STTran25.mdb"), read_in_place(dir / "STTran25.mdb").digest);
    }
  }
}

}  // namespace
}  // namespace quillfeed::snapshot
