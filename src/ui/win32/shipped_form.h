// The setup program's install form as it ships on Windows: the core's
// Windows form, plus the DLLs that the programs load, copied beside them.
#pragma once

#include "ui/core/install.h"

namespace quillfeed::win32 {

// windows_form(), whose launcher step first copies every DLL of the running
// program's folder into the install folder (when it is another folder).
wizard::Form shipped_form();

}  // namespace quillfeed::win32
