// Quillfeed Setup: the setup wizard, which may hand over to the status window
// at its end.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "ui/qt/wizard_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  quillfeed::wizard::Wizard wizard;
  const int code = wizard.run();
  // A first sync or a fetch still running is abandoned with the process.
  std::fflush(nullptr);
  std::quick_exit(code);
}
