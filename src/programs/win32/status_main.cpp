// Quillfeed Status on Windows: the status window and nothing else.
#include <cstdio>

#include "ui/win32/startup.h"
#include "ui/win32/status_window.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  quillfeed::win32::Startup startup;
  int code = 0;
  {
    quillfeed::win32::StatusWindow window;
    code = window.run();
  }
  // A fetch or a sync still running is abandoned with the process.
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}
