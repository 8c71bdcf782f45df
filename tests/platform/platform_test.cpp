/*
 * Checks the Linux side of the platform layer against real system behaviour: the instance lock
 * seen from another process, sealing keyed to a machine-id file, child processes with their
 * streams, exit codes and time limits, the data folder, shared libraries loaded by name, SHA-256
 * digests and a growable buffer. Tests that set environment variables clear them again, in
 * TearDown or at their end, since all tests share one process environment. The lock and library
 * tests need python3 and libz.so.1 installed on the test machine.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

#include "platform/memory.h"
#include "testsupport.h"

namespace quillfeed::platform {
namespace {

// The lock is an abstract Unix socket name, so a separate python3 process trying to bind the same
// name proves the hold reaches beyond this process.
TEST(InstanceLock, IsHeldAcrossProcesses) {
  InstanceLock held("PlatformTestCrossProcess");
  ASSERT_TRUE(held.owned());
  // A second process cannot bind the same name either.
  auto r = run_child({"python3", "-c",
                      "import socket,sys\n"
                      "s=socket.socket(socket.AF_UNIX)\n"
                      "try:\n s.bind('\\0quillfeed-lock-PlatformTestCrossProcess'); sys.exit(0)\n"
                      "except OSError: sys.exit(7)\n"});
  // Exit 7 is the script's own code for a failed bind; 0 would mean the name was free, and another
  // code, such as python3 missing, shows its cause from the captured standard error.
  EXPECT_EQ(r.exit_code, 7) << r.err;
}

class Sealing : public ::testing::Test {
 protected:
  void use_machine_id(const std::string& id) {
    std::ofstream(dir_ / "machine-id") << id << "\n";
    // The same variable the dpapi tests use decides which machine id sealing is keyed to.
    setenv("QUILLFEED_MACHINE_ID_FILE", (dir_ / "machine-id").c_str(), 1);
  }
  void TearDown() override { unsetenv("QUILLFEED_MACHINE_ID_FILE"); }
  testing::TempDir dir_;
};

TEST_F(Sealing, RoundTripsTextOnTheSameMachine) {
  use_machine_id("0123456789abcdef0123456789abcdef");
  const std::string secret = "p@ss wörd/%:\xF0\x9F\x94\x91";
  auto blob = seal(secret, "Quillfeed");
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find("wörd"), std::string::npos);
  EXPECT_EQ(unseal(blob), secret);
}

TEST_F(Sealing, RefusesAlteredAndForeignBlobs) {
  use_machine_id("0123456789abcdef0123456789abcdef");
  auto blob = seal("secret", "Quillfeed");
  auto altered = blob;
  altered.back() ^= 1;
  EXPECT_THROW(unseal(altered), OsError);
  EXPECT_THROW(unseal({1, 2, 3}), OsError);
  // Only the id changes here, yet the blob sealed under the first id no longer opens.
  use_machine_id("fedcba9876543210fedcba9876543210");
  EXPECT_THROW(unseal(blob), OsError);
}

TEST(RunChild, CapturesBothStreamsAndTheExitCode) {
  // The read fails, which shows the child is given no input to wait on; both streams are captured
  // apart and the exit status comes back as given.
  auto r = run_child({"sh", "-c", "read x || echo no-input; echo out; echo err >&2; exit 4"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "no-input\nout\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunChild, EndsAChildThatOverrunsItsTimeLimit) {
  ChildOptions options;
  options.time_limit = std::chrono::milliseconds(200);
  // A thirty-second sleep against a 200 ms limit: the child is ended early, reported as timed out,
  // and its exit code is not 0.
  auto r = run_child({"sleep", "30"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_NE(r.exit_code, 0);
}

TEST(DataFolder, FollowsProgramData) {
  // The folder is ProgramData with Quillfeed appended; with the variable gone some other non-empty
  // folder is still returned.
  setenv("ProgramData", "/srv/pd", 1);
  EXPECT_EQ(data_folder(), std::filesystem::path("/srv/pd/Quillfeed"));
  unsetenv("ProgramData");
  EXPECT_FALSE(data_folder().empty());
}

TEST(SharedLibrary, ReachesAFunctionOfALibraryLoadedOnDemand) {
  const SharedLibrary zlib("libz.so.1");
  using Crc32 = unsigned long (*)(unsigned long, const unsigned char*, unsigned int);
  // function returns an untyped address, which must be cast to the library function's exact
  // signature before calling.
  const auto crc32 = reinterpret_cast<Crc32>(zlib.function("crc32"));
  EXPECT_EQ(crc32(0, reinterpret_cast<const unsigned char*>("abc"), 3), 0x352441C2u);
}

TEST(SharedLibrary, NamesWhatCouldNotBeLoadedOrFound) {
  testing::TempDir dir;
  const auto junk = dir / "libjunk.so.1";
  std::ofstream(junk) << "not a library\n";
  // Both a name that no file answers to and a real file that is not a library must fail, and the
  // message must begin with the name given; rfind at position 0 tests for a prefix.
  for (const std::string& name : {std::string("libquillfeed-absent.so.1"), junk.string()}) {
    try {
      SharedLibrary library(name.c_str());
      ADD_FAILURE() << name << " loaded";
    } catch (const OsError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("cannot load " + name + ": ", 0), 0u) << e.what();
    }
  }
  const SharedLibrary zlib("libz.so.1");
  try {
    // A missing symbol in a library that did load names both the symbol and the library.
    zlib.function("quillfeed_absent");
    ADD_FAILURE() << "found an absent function";
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot find quillfeed_absent in libz.so.1: ", 0), 0u)
        << e.what();
  }
}

}  // namespace
}  // namespace quillfeed::platform

namespace quillfeed::platform {
namespace {

// The known digests of FIPS 180-2's "abc" and of nothing; pieces of any size give
// the digest of the whole.
TEST(Digest, IsSha256OfTheBytesHoweverTheyArePieced) {
  EXPECT_STREQ(Digest::ALGORITHM, "sha256");
  Digest empty;
  EXPECT_EQ(empty.hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Digest whole, pieces;
  whole.update("abc");
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(whole.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(pieces.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quillfeed::platform

namespace quillfeed::platform {
namespace {

// A buffer grown a byte at a time and in large jumps keeps every byte it was
// given, wherever its data moves; moving it hands the data over whole.
TEST(Memory, GrowingMemoryKeepsItsContents) {
  GrowingMemory memory;
  EXPECT_EQ(memory.size(), 0u);
  // Adding 1 keeps every byte non-zero, so fresh zeroed memory never passes for kept data, and the
  // period of 251 does not line up with 4096, so a block moved to the wrong place would mismatch.
  const auto byte_at = [](std::size_t at) { return static_cast<std::byte>(at % 251 + 1); };
  std::size_t filled = 0;
  // The repeated 3 MiB step grows to a size already held, and the 40 MiB step forces a large move
  // of what was written.
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{3} << 20,
                           std::size_t{3} << 20, std::size_t{40} << 20}) {
    memory.grow(size);
    ASSERT_GE(memory.size(), size);
    // Only every 4093rd byte is checked after each growth to keep 40 MiB cheap; the full check
    // comes after the move.
    for (std::size_t at = 0; at < filled; at += 4093) ASSERT_EQ(memory.data()[at], byte_at(at));
    for (std::size_t at = filled; at < size; ++at) memory.data()[at] = byte_at(at);
    // A repeated size leaves filled unchanged, so nothing is written twice.
    filled = std::max(filled, size);
  }
  GrowingMemory moved = std::move(memory);
  EXPECT_EQ(memory.data(), nullptr);
  for (std::size_t at = 0; at < filled; ++at) ASSERT_EQ(moved.data()[at], byte_at(at)) << at;
}

}  // namespace
}  // namespace quillfeed::platform
