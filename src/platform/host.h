// Facts about processes and the network: this process's id (for the run-log
// header and private folder names), whether another process still runs, and
// whether a host name resolves yet.
#pragma once

#include <string>

namespace quillfeed::platform {

long process_id();

// True while a process of that id exists (on Linux, also one of another user).
bool process_alive(long pid);

// True when the name resolves to at least one address for this TCP port.
bool resolves(const std::string& host, int port);

}  // namespace quillfeed::platform
