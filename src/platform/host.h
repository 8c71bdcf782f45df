// Two facts about this process and its network that the sync run needs: its
// process id (for the run-log header) and whether a host name resolves yet.
#pragma once

#include <string>

namespace quillfeed::platform {

long process_id();

// True when the name resolves to at least one address for this TCP port.
bool resolves(const std::string& host, int port);

}  // namespace quillfeed::platform
