// What the window suites share: one offscreen QApplication for the process,
// waiting on the event loop, and where screenshots go.
#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <string>

namespace quillfeed::testing {

// Creates the process's QApplication on the offscreen platform on first use.
void ensure_app();

// Runs the event loop until done() holds; false when it still does not after
// timeout_ms.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000);

// Runs the event loop until a pump of the windows' interval, started now, has
// been called `turns` times, so that every window's own pump, started before,
// has had its turns too: for a check that nothing came of them. False when
// the turns do not come within wait_until's time.
bool let_pumps_turn(int turns);

// Saves the widget as <build>/screenshots/<name>.png, prints the path and
// returns it.
std::filesystem::path screenshot(QWidget* widget, const std::string& name);

}  // namespace quillfeed::testing
