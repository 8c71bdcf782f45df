/*
 * Sets up apartment-threaded COM and the standard common control classes for the object's
 * lifetime; COM is undone only if its setup succeeded.
 */
#include "ui/win32/startup.h"

#include <commctrl.h>

namespace quillfeed::win32 {

Startup::Startup() {
  com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
}

Startup::~Startup() {
  if (com_) CoUninitialize();
}

}  // namespace quillfeed::win32
