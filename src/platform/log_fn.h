#pragma once

#include <functional>
#include <string>

namespace quillfeed {

// Where a module writes its progress lines: one line of text per call. An
// empty function means "log nothing".
using LogFn = std::function<void(const std::string&)>;

// "[HH:MM:SS] " (local time) + message.
std::string stamp(const std::string& message);
// Prints stamp(message) on standard output: the progress of a command that
// a person runs and watches.
void print_stamped(const std::string& message);

}  // namespace quillfeed
