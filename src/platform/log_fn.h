#pragma once

#include <functional>
#include <string>

namespace quillfeed {

// Where a module writes its progress lines: one line of text per call. An
// empty function means "log nothing".
using LogFn = std::function<void(const std::string&)>;

}  // namespace quillfeed
