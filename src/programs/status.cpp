// Quillfeed Status: the status window and nothing else.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "ui/qt/status_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  quillfeed::status::StatusWindow window;
  const int code = window.run();
  // A fetch or a sync still running is abandoned with the process: end it
  // without waiting for their threads or running static destructors under them.
  std::fflush(nullptr);
  std::quick_exit(code);
}
