/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into the system's wording
 * for OsError. Each conversion calls the system twice: once to measure the output, then to fill a
 * buffer of exactly that length.
 */
#include "platform/win32/win32.h"

namespace quillfeed::platform::win32 {

std::wstring widen(std::string_view utf8) {
  // An empty input returns early because a zero length makes the measuring call fail.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // n counts characters without the terminator; when the system has no text for the code, "error
  // <code>" stands in its place.
  std::string text = n ? narrow(std::wstring_view(buffer, n)) : "error " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  // System texts end in a line break, which is trimmed here.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  return text;
}

void fail(const std::string& what) {
  // The code is read before system_message runs, since its calls can change the last error.
  DWORD code = GetLastError();
  throw OsError(what + ": " + system_message(code), static_cast<int>(code));
}

}  // namespace quillfeed::platform::win32
