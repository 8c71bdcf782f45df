// The Windows schedule's own pieces run for real under Wine: the elevated
// route's batch file read by cmd, with the schtasks stand-in (built beside
// this program) receiving what cmd makes of each line.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "schedule/task_scheduler.h"

namespace quillfeed::schedule::windows {
namespace {

namespace fs = std::filesystem;

fs::path self_folder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ElevatedBatch, CmdReadsAPathOutsideAsciiAsItWasWritten) {
  const fs::path state =
      platform::temp_dir() / ("qf-batch-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(state);
  SetEnvironmentVariableW(L"QF_FAKE_STATE", state.wstring().c_str());
  wchar_t old_path[32767] = {};
  GetEnvironmentVariableW(L"PATH", old_path, 32767);
  SetEnvironmentVariableW(L"PATH", (self_folder().wstring() + L";" + old_path).c_str());

  // Letters of the OEM code page (Wine's cmd knows no other: "chcp 65001",
  // which a path beyond it needs, is not shown here).
  const std::string agent = "C:\\Programme\\Quillfeed Trädïng Ça\\agent.exe";
  const fs::path batch = state / "elevated.bat";
  std::ofstream(batch, std::ios::binary) << elevated_batch(agent, {"07:30"});
  const auto bytes = batch.u8string();
  const auto ran = platform::run_child({"cmd", "/c", std::string(bytes.begin(), bytes.end())});
  const std::string calls = read_file(state / "calls.log");
  EXPECT_NE(calls.find("schtasks\t/create\t/f\t/tn\tQuillfeed Sync 0730\t/tr\t\"" + agent +
                       "\" sync\t/sc\tdaily\t/st\t07:30\t/ru\tSYSTEM\t/rl\tHIGHEST\n"),
            std::string::npos)
      << "cmd said: " << ran.out << ran.err << "\nschtasks got:\n"
      << calls;
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  std::error_code ignored;
  fs::remove_all(state, ignored);
  SetEnvironmentVariableW(L"PATH", old_path);
}

}  // namespace
}  // namespace quillfeed::schedule::windows
