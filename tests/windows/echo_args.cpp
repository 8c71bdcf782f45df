// Prints each argument it received, as UTF-8, on a line of its own between
// brackets, so a test can see exactly what the command line turned into.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8.data(), n, nullptr, nullptr);
    std::fwrite("[", 1, 1, stdout);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    std::fwrite("]\n", 1, 2, stdout);
  }
  LocalFree(argv);
  return argc - 1;
}
