// Quillfeed Setup on Windows: the setup wizard, which may hand over to the
// status window in the same process at its end.
#include <cstdio>

#include "ui/win32/startup.h"
#include "ui/win32/status_window.h"
#include "ui/win32/wizard_window.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  quillfeed::win32::Startup startup;
  int code = 0;
  bool open_status = false;
  {
    quillfeed::win32::WizardWindow wizard;
    code = wizard.run();
    open_status = wizard.open_status();
  }
  if (open_status) {
    quillfeed::win32::StatusWindow window;
    code = window.run();
  }
  // A first sync or a fetch still running is abandoned with the process.
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}
