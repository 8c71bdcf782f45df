#include "ui_support.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <iostream>
#include <memory>

#include "testsupport.h"
#include "ui/qt/poll.h"

namespace quillfeed::testing {

void ensure_app() {
  // Never destroyed: its teardown at exit would run after Qt's own globals.
  static QApplication* app = [] {
    // Tests never need a display: every window is drawn offscreen.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "ui-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  (void)app;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  const QDeadlineTimer deadline(timeout_ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(20);
  }
  return true;
}

bool let_pumps_turn(int turns) {
  QObject clock;
  int ticks = 0;
  worker::keep_pumping(&clock, [&] { ++ticks; });
  return wait_until([&] { return ticks >= turns; });
}

std::filesystem::path screenshot(QWidget* widget, const std::string& name) {
  const auto folder = binary_dir() / "screenshots";
  std::filesystem::create_directories(folder);
  const auto path = folder / (name + ".png");
  QApplication::processEvents();  // pending layout, as the event loop would have done
  widget->grab().save(QString::fromStdString(path.string()));
  std::cout << "screenshot: " << path.string() << std::endl;
  return path;
}

}  // namespace quillfeed::testing

// fontconfig keeps a few caches for the life of the process that the leak
// checker of the sanitized build would otherwise report at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
