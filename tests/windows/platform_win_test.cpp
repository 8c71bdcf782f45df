// The Windows forms of the platform layer, run for real (under Wine here).
// The program doubles as its own helper process: "--hold-lock NAME" takes the
// lock and waits to be killed, "--try-lock NAME" exits 0 when it got the lock,
// "--sleep" waits to be killed.

// Before windows.h, whose macros share the names of its flag constants.
#include "platform/dpapi.h"

#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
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

std::string cng_sha256(const std::string& bytes) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char out[32];
  if (BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
      BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) < 0 ||
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                     static_cast<ULONG>(bytes.size()), 0) < 0 ||
      BCryptFinishHash(hash, out, sizeof out, 0) < 0)
    throw std::runtime_error("CNG SHA-256 failed");
  BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(provider, 0);
  std::string hex;
  for (unsigned char b : out) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

// The digest is the system's SHA-256 for every length around the 64-byte
// blocks and the 56-byte padding limit, cut anywhere, and for the long input
// of FIPS 180-2 (a million "a").
TEST(Digest, EqualsTheSystemsSha256AtEveryBlockBoundary) {
  std::string bytes(4 * 64 + 1, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::string input = bytes.substr(0, length);
    const std::string expected = cng_sha256(input);
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, length / 2, length - length % 64}) {
      cut = std::min(cut, length);
      Digest digest;
      digest.update(std::string_view(input).substr(0, cut));
      digest.update("");
      digest.update(std::string_view(input).substr(cut));
      EXPECT_EQ(digest.hex(), expected) << length << " bytes cut at " << cut;
    }
  }
  Digest million;
  const std::string thousand(1000, 'a');
  for (int i = 0; i < 1000; ++i) million.update(thousand);
  EXPECT_EQ(million.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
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
  auto blob = platform::protect("secret");
  EXPECT_EQ(platform::unprotect(blob), "secret");
  blob.back() ^= 1;
  try {
    platform::unprotect(blob);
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

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed afterwards.
class Scratch {
 public:
  Scratch()
      : path_(temp_dir() / ("qf-win-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                            std::to_string(counter_++))) {
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

std::vector<std::string> entries_of(const FolderRights& rights) {
  std::vector<std::string> out;
  for (const auto& e : rights.entries)
    out.push_back(e.account + " " + e.rights + (e.inherited ? " inherited" : ""));
  return out;
}

// Gives the folder one more entry, as a parent's wide list would.
void add_entry(const fs::path& folder, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring path = folder.wstring();
  EXPECT_EQ(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
}

// Wine keeps no access lists of files: it maps them onto the Unix mode bits
// and reads those back as owner, world and SYSTEM entries.
bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(FolderRights, ANewAndATooOpenFolderGetExactlyTheirList) {
  const std::vector<std::string> programs = {"S-1-5-18 full", "S-1-5-32-544 full",
                                             "S-1-5-32-545 read-execute"};
  Scratch fresh, open;
  // Everyone may change it, and it takes what its parent passes down.
  add_entry(open.path(), L"D:AI(A;OICI;FA;;;WD)(A;OICI;0x1301bf;;;AU)");
  const auto before = entries_of(folder_rights(open.path()));
  ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](const std::string& e) {
    return e.starts_with("S-1-1-0 ");
  })) << ::testing::PrintToString(before);
  for (const auto* folder : {&fresh, &open}) {
    restrict_folder(folder->path(), FolderUse::programs);
    const auto rights = folder_rights(folder->path());
    if (under_wine()) {
      // What Wine can show: nobody but the owner and SYSTEM may change it any more.
      for (const auto& entry : entries_of(rights)) {
        if (!entry.starts_with("S-1-5-18 ") && !entry.starts_with(rights.owner + " ")) {
          EXPECT_TRUE(entry.ends_with(" read-execute")) << entry;
        }
      }
      continue;
    }
    EXPECT_EQ(rights.owner, SID_ADMINISTRATORS);
    EXPECT_FALSE(rights.inherits);
    EXPECT_EQ(entries_of(rights), programs);
  }
  Scratch logs;
  restrict_folder(logs.path(), FolderUse::shared_files);
  if (!under_wine()) {
    EXPECT_EQ(
        entries_of(folder_rights(logs.path())),
        (std::vector<std::string>{"S-1-5-18 full", "S-1-5-32-544 full", "S-1-5-32-545 modify"}));
  }
}

// The lock's own list lets every signed-in account wait on it and release it.
TEST(InstanceLock, EveryAccountMayOpenIt) {
  const std::string name = "QuillfeedWinTest-acl-" + std::to_string(GetCurrentProcessId());
  InstanceLock lock(name);
  ASSERT_TRUE(lock.owned());
  HANDLE opened = OpenMutexW(READ_CONTROL, FALSE, std::wstring(name.begin(), name.end()).c_str());
  ASSERT_NE(opened, nullptr);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(opened, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  wchar_t* text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  const std::wstring sddl = text;
  EXPECT_NE(sddl.find(L"(A;;0x100001;;;AU)"), std::wstring::npos)
      << std::string(sddl.begin(), sddl.end());
  LocalFree(text);
  LocalFree(sd);
  CloseHandle(opened);
}

// A copy of this program, asleep, as an agent.exe of some folder.
class Sleeper {
 public:
  explicit Sleeper(const fs::path& exe) {
    fs::create_directories(exe.parent_path());
    fs::copy_file(self_path(), exe, fs::copy_options::overwrite_existing);
    std::wstring line = L"\"" + exe.wstring() + L"\" --sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &process_))
      throw std::runtime_error("cannot start the sleeper");
  }
  ~Sleeper() {
    TerminateProcess(process_.hProcess, 9);
    WaitForSingleObject(process_.hProcess, 10000);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
  }
  bool running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  DWORD pid() const { return process_.dwProcessId; }

 private:
  PROCESS_INFORMATION process_{};
};

TEST(Programs, OnlyThoseUnderTheFolderAreFoundAndEnded) {
  Scratch places;
  const fs::path ours = places.path() / "Quillfeed Trädïng";
  Sleeper agent(ours / "agent.exe");
  Sleeper namesake(places.path() / "Other" / "agent.exe");
  const auto found = programs_under(ours);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, agent.pid());
  EXPECT_EQ(found[0].image.filename().wstring(), L"agent.exe");
  EXPECT_TRUE(end_program(found[0].pid, std::chrono::seconds(10)));
  EXPECT_FALSE(agent.running());
  EXPECT_TRUE(namesake.running());
  EXPECT_TRUE(programs_under(ours).empty());
}

TEST(NetworkFolders, UncPathsAreNetworkLocalDrivesAreNot) {
  const auto unc = network_path(R"(\\office-nas\books\ZUVO\001)");
  EXPECT_TRUE(unc.network);
  EXPECT_EQ(unc.unc, R"(\\office-nas\books\ZUVO\001)");
  EXPECT_FALSE(network_path(R"(C:\SoftTrade\ZUVO\001)").network);
  EXPECT_FALSE(network_path("relative\\folder").network);
}

TEST(Environment, VariablesArriveAsUtf8) {
  SetEnvironmentVariableW(L"QF_TEST_PATH", L"C:\\Comptes Tr\u00e4d\u00efng\\\u65e5\u672c");
  EXPECT_EQ(env_var("QF_TEST_PATH"), "C:\\Comptes Trädïng\\日本");
  SetEnvironmentVariableW(L"QF_TEST_PATH", L"");
  EXPECT_EQ(env_var("QF_TEST_PATH"), std::nullopt);
  EXPECT_EQ(env_var("QF_TEST_NEVER_SET"), std::nullopt);
}

TEST(Libraries, MissingOnesAreNamed) {
  const fs::path here = fs::path(self_path()).parent_path();
  EXPECT_EQ(missing_libraries({"kernel32.dll", "qf-no-such-runtime.dll"}, here),
            std::vector<std::string>{"qf-no-such-runtime.dll"});
}

TEST(ScheduledTasks, ATaskThatIsNotThereIsNotDenied) {
  EXPECT_FALSE(scheduled_task_denied("Quillfeed Sync 0000 never made"));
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
  if (argc == 2 && std::strcmp(argv[1], "--sleep") == 0) {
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
