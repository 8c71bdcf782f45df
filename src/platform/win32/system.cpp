// windows.h first: the other system headers build on it.
#include "platform/win32/win32.h"

#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <ctime>

namespace quillfeed::platform {
namespace fs = std::filesystem;

bool is_admin() { return IsUserAnAdmin() != FALSE; }

fs::path data_folder() {
  wchar_t buffer[MAX_PATH + 1];
  // The call returns the length without the terminator when the value fits, the needed size when
  // it does not, and 0 when the variable is unset; only 1..MAX_PATH is a complete value, and
  // anything else falls back to the usual folder.
  DWORD n = GetEnvironmentVariableW(L"ProgramData", buffer, MAX_PATH + 1);
  fs::path root =
      n > 0 && n <= MAX_PATH ? fs::path(std::wstring(buffer, n)) : fs::path(L"C:\\ProgramData");
  return root / L"Quillfeed";
}

fs::path temp_dir() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  // The buffer holds MAX_PATH+1 characters plus the terminator; a result above that is the size
  // GetTempPathW needed, not a path it wrote.
  if (n == 0 || n > MAX_PATH + 1) win32::fail("GetTempPathW failed");
  return fs::path(std::wstring(buffer, n));
}

std::string host_name() {
  DWORD size = 0;
  // With no buffer, this call only sets size to the length needed, terminator included.
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size))
    win32::fail("GetComputerNameExW failed");
  // After success, size is the length without the terminator, so the trailing null is dropped.
  name.resize(size);
  return win32::narrow(name);
}

bool open_folder(const fs::path& folder) {
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;  // values up to 32 are error codes
}

std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the command line cannot be split, the runtime's argv is used as it stands.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(wide[i]));
  LocalFree(wide);
  return args;
}

void buffer_standard_streams() {
  const auto buffer = [](DWORD which, FILE* stream) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    // Only a character device that is not a console, such as NUL, gets a 16 KiB full buffer;
    // consoles, files and pipes keep the runtime's buffering.
    if (GetFileType(handle) != FILE_TYPE_CHAR || GetConsoleMode(handle, &mode)) return;
    std::setvbuf(stream, nullptr, _IOFBF, 1 << 14);
  };
  buffer(STD_OUTPUT_HANDLE, stdout);
  buffer(STD_ERROR_HANDLE, stderr);
}

fs::path self_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) win32::fail("GetModuleFileNameW failed");
    // A result equal to the buffer size means the path was cut short, so the buffer doubles (260,
    // 520, ...) and the call repeats.
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

long utc_offset_seconds(std::chrono::system_clock::time_point when) {
  __time64_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // When the local time cannot be computed, the offset is taken as 0.
  if (_localtime64_s(&local, &t) != 0) return 0;
  // The local wall-clock time read back as if it were UTC, minus the instant.
  return static_cast<long>(_mkgmtime64(&local) - t);
}

}  // namespace quillfeed::platform
