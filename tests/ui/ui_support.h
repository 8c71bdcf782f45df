// What the window suites share: one offscreen QApplication for the process,
// and where screenshots go.
#pragma once

#include <QWidget>
#include <filesystem>
#include <string>

namespace quillfeed::testing {

// Creates the process's QApplication on the offscreen platform on first use.
void ensure_app();

// Saves the widget as <build>/screenshots/<name>.png, prints the path and
// returns it.
std::filesystem::path screenshot(QWidget* widget, const std::string& name);

}  // namespace quillfeed::testing
