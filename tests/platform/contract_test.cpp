// What the product relies on from the platform layer whichever system it runs
// on. The same file is built into the Linux suite and, cross-built with
// mingw-w64, into the Windows one (tests/windows), so both implementations
// answer to one set of cases; what only one system does is tested beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillfeed::platform {
namespace {

TEST(PlatformContract, AnInstanceLockIsHeldOnceAndFreedWithItsOwner) {
  {
    InstanceLock first("QuillfeedContractLock");
    ASSERT_TRUE(first.owned());
    InstanceLock second("QuillfeedContractLock");
    EXPECT_FALSE(second.owned());
    InstanceLock other("QuillfeedContractOtherLock");
    EXPECT_TRUE(other.owned());
  }
  InstanceLock again("QuillfeedContractLock");
  EXPECT_TRUE(again.owned());
}

TEST(PlatformContract, SealedTextComesBackWholeAndAlteredBlobsAreRefused) {
  const std::string secret = "p\xC3\xA4ss w\xC3\xB6rd/%:@\xF0\x9F\x94\x91";
  const auto blob = seal(secret, "Quillfeed");
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find("w\xC3\xB6rd"), std::string::npos);
  EXPECT_EQ(unseal(blob), secret);
  auto altered = blob;
  altered.back() ^= 1;
  EXPECT_THROW(unseal(altered), OsError);
  EXPECT_THROW(unseal({1, 2, 3}), OsError);
}

TEST(PlatformContract, Base64UsesTheStandardAlphabetBothWays) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
  for (const char* bad : {"Zm9", "Zm9v!", "Z===", "Zm-_"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

// The algorithm differs by system (its name goes with every digest); what
// holds on both: 32 bytes as lower-case hex, the same however the bytes are
// pieced, and another for other bytes.
TEST(PlatformContract, ADigestIsOfTheBytesHoweverTheyArePieced) {
  const auto digest = [](const std::vector<std::string>& pieces) {
    Digest d;
    for (const auto& piece : pieces) d.update(piece);
    return d.hex();
  };
  const auto whole = digest({"abc"});
  EXPECT_EQ(whole.size(), 64u);
  EXPECT_EQ(whole.find_first_not_of("0123456789abcdef"), std::string::npos) << whole;
  EXPECT_EQ(digest({"a", "", "bc"}), whole);
  EXPECT_NE(digest({"abd"}), whole);
  EXPECT_NE(digest({}), whole);
  EXPECT_NE(std::string(Digest::ALGORITHM), "");
}

TEST(PlatformContract, WindowsCommandLinesQuoteByTheCRuntimeRules) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  } cases[] = {
      {{"schtasks", "/tn", "Quillfeed Sync 0930"}, R"(schtasks /tn "Quillfeed Sync 0930")"},
      {{"a", ""}, R"(a "")"},
      {{"a", R"(say "hi")"}, R"(a "say \"hi\"")"},
      {{"a", R"(C:\Program Files\)"}, R"(a "C:\Program Files\\")"},
      {{"a", R"(C:\dir\)"}, R"(a C:\dir\)"},
      {{"a", R"(x\"y)"}, R"(a x\\\"y)"},
      {{"a", "tab\there"}, "a \"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line);
}

TEST(PlatformContract, PathsKeepEveryCharacterOfTheirText) {
  for (const std::string text : {"plain", "Caf\xC3\xA9 \xD0\x9E\xD0\xBF", "\xF0\x9F\x94\x91 key"})
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
}

TEST(PlatformContract, AMissingProgramIsAnOsError) {
  EXPECT_THROW(run_child({"quillfeed-no-such-program"}), OsError);
}

TEST(PlatformContract, TheMachineAndThisProgramAreKnown) {
  EXPECT_FALSE(host_name().empty());
  EXPECT_TRUE(std::filesystem::is_directory(temp_dir())) << temp_dir();
  EXPECT_TRUE(std::filesystem::exists(self_executable())) << self_executable();
  EXPECT_FALSE(data_folder().empty());
}

}  // namespace
}  // namespace quillfeed::platform
