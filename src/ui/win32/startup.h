// What a windowed program sets up before its first window: COM for the
// folder chooser and the shell, the common controls, and GDI+.
#pragma once

#include "ui/win32/theme.h"

namespace quillfeed::win32 {

class Startup {
 public:
  Startup();
  ~Startup();
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

 private:
  bool com_ = false;
  GdiplusSession gdiplus_;
};

}  // namespace quillfeed::win32
