// The Windows forms of the platform layer, run for real (under Wine here).
// The program doubles as its own helper process: "--hold-lock NAME" takes the
// lock and waits to be killed, "--try-lock NAME" exits 0 when it got the lock.

// Before windows.h, whose macros share the names of its flag constants.
#include "tenant/dpapi.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace quillfeed::platform {
namespace {

std::string self_path() {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

std::string echo_path() {
  return (std::filesystem::path(self_path()).parent_path() / "echo_args.exe").string();
}

int try_lock_in_another_process(const std::string& name) {
  return run_child({self_path(), "--try-lock", name}).exit_code;
}

// A process that holds the lock until it is killed.
class Holder {
 public:
  explicit Holder(const std::string& name) {
    std::string line = windows_command_line({self_path(), "--hold-lock", name});
    STARTUPINFOA si{};
    si.cb = sizeof si;
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &process_))
      throw std::runtime_error("cannot start the lock holder");
    // Wait until it owns the lock: another process is then refused.
    for (int i = 0; i < 200 && try_lock_in_another_process(name) == 0; ++i) Sleep(50);
  }
  ~Holder() { kill(); }
  void kill() {
    if (!process_.hProcess) return;
    TerminateProcess(process_.hProcess, 9);
    WaitForSingleObject(process_.hProcess, 10000);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
    process_ = {};
  }

 private:
  PROCESS_INFORMATION process_{};
};

TEST(InstanceLock, IsRefusedASecondTimeInTheSameProcess) {
  InstanceLock first("QuillfeedWineTestA");
  ASSERT_TRUE(first.owned());
  InstanceLock second("QuillfeedWineTestA");
  EXPECT_FALSE(second.owned());
}

TEST(InstanceLock, IsRefusedToAnotherProcessUntilTheOwnerLetsGo) {
  {
    InstanceLock held("QuillfeedWineTestB");
    ASSERT_TRUE(held.owned());
    EXPECT_EQ(try_lock_in_another_process("QuillfeedWineTestB"), 1);
  }
  EXPECT_EQ(try_lock_in_another_process("QuillfeedWineTestB"), 0);
}

TEST(InstanceLock, IsFreedWhenTheOwnerIsKilled) {
  Holder holder("QuillfeedWineTestC");
  EXPECT_EQ(try_lock_in_another_process("QuillfeedWineTestC"), 1);
  holder.kill();
  EXPECT_EQ(try_lock_in_another_process("QuillfeedWineTestC"), 0);
}

// FIPS 180-2's digest of "abc", given in pieces.
TEST(Digest, IsSha256OfTheBytesHoweverTheyArePieced) {
  EXPECT_STREQ(Digest::ALGORITHM, "sha256");
  Digest whole, pieces;
  whole.update("abc");
  pieces.update("ab");
  pieces.update("c");
  const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(whole.hex(), abc);
  EXPECT_EQ(pieces.hex(), abc);
}

TEST(Sealing, RoundTripsNonAsciiText) {
  const std::string secret = "p\xC3\xA4ss w\xC3\xB6rd/%:@\xF0\x9F\x94\x91";
  auto blob = seal(secret, "Quillfeed");
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find(secret), std::string::npos);
  EXPECT_EQ(unseal(blob), secret);
}

TEST(Sealing, AnAlteredBlobIsRefused) {
  auto blob = seal("secret", "Quillfeed");
  // The blob ends with the sealed data and its signature. (Wine, unlike
  // Windows, does not check some header fields, such as the master key's id,
  // so only the tail is altered here.)
  for (size_t back = 1; back <= 40; ++back) {
    auto altered = blob;
    altered[altered.size() - back] ^= 0x5A;
    EXPECT_THROW(unseal(altered), OsError) << "byte " << back << " from the end";
  }
  EXPECT_THROW(unseal({1, 2, 3, 4}), OsError);
}

TEST(Sealing, TheConfigurationSealSaysWhyItCannotOpen) {
  auto blob = dpapi::protect("secret");
  EXPECT_EQ(dpapi::unprotect(blob), "secret");
  blob.back() ^= 1;
  try {
    dpapi::unprotect(blob);
    FAIL() << "an altered blob was opened";
  } catch (const OsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("CryptUnprotectData failed: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("Re-run the setup wizard."), std::string::npos);
  }
}

// What the echoing programs print for their arguments: each in brackets on a line.
std::string bracketed(const std::vector<std::string>& args) {
  std::string lines;
  for (const auto& a : args) lines += "[" + a + "]\n";
  return lines;
}

// Programs print with the C runtime's text mode: CR LF line ends.
std::string without_cr(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

TEST(RunChild, DeliversEveryArgumentExactly) {
  const std::vector<std::string> args = {
      "plain",      "with space", "",          R"(say "hi")",        R"(C:\Program Files\)",
      R"(C:\dir\)", R"(x\"y)",    "tab\there", R"(\\server\share\)", "caf\xC3\xA9"};
  std::vector<std::string> argv{echo_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_child(argv);
  EXPECT_EQ(r.exit_code, static_cast<int>(args.size()));
  EXPECT_EQ(without_cr(r.out), bracketed(args));
}

TEST(RunChild, GivesNullInputAndCapturesErrors) {
  auto r = run_child({"cmd.exe", "/c", "set /p x= & echo out & echo err 1>&2 & exit 3"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.out.find("out"), std::string::npos);
  EXPECT_NE(r.err.find("err"), std::string::npos);
}

TEST(RunChild, AMissingProgramIsAnOsError) {
  EXPECT_THROW(run_child({"quillfeed-no-such-program.exe"}), OsError);
}

TEST(Arguments, ArriveAsUtf8WhateverTheCodePage) {
  // Latin letters the ANSI code page has, and a Greek and a check mark it lacks.
  const std::vector<std::string> args = {"caf\xC3\xA9",
                                         "Tr\xC3\xA4"
                                         "d\xC3\xAF"
                                         "ng",
                                         "\xCE\xA9 \xE2\x9C\x93", R"(C:\Comptes\)"};
  std::vector<std::string> argv{self_path(), "--print-arguments"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_child(argv);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(without_cr(r.out), bracketed(args));
}

TEST(Paths, FromUtf8KeepEveryCharacter) {
  const auto path = path_from_utf8(
      "C:\\Tr\xC3\xA4"
      "d\xC3\xAF"
      "ng \xCE\xA9\\001");
  EXPECT_EQ(path.wstring(), L"C:\\Tr\u00e4d\u00efng \u03a9\\001");
}

TEST(Base64, EncodesAndDecodesWithTheStandardAlphabet) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
  for (const char* bad : {"Zm9", "Zm9v!", "Zm-_"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

TEST(Folders, DataFolderFollowsProgramData) {
  SetEnvironmentVariableA("ProgramData", "C:\\QfTestData");
  EXPECT_EQ(data_folder().string(), "C:\\QfTestData\\Quillfeed");
  EXPECT_FALSE(temp_dir().empty());
  EXPECT_FALSE(host_name().empty());
}

}  // namespace
}  // namespace quillfeed::platform

int main(int argc, char** argv) {
  using quillfeed::platform::InstanceLock;
  if (argc == 3 && std::strcmp(argv[1], "--try-lock") == 0)
    return InstanceLock(argv[2]).owned() ? 0 : 1;
  if (argc == 3 && std::strcmp(argv[1], "--hold-lock") == 0) {
    InstanceLock lock(argv[2]);
    if (!lock.owned()) return 1;
    for (;;) Sleep(1000);
  }
  if (argc >= 2 && std::strcmp(argv[1], "--print-arguments") == 0) {
    auto args = quillfeed::platform::arguments(argc, argv);
    for (size_t i = 2; i < args.size(); ++i) std::printf("[%s]\n", args[i].c_str());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
