// "agent schedule": apply, verify, list and remove the scheduled syncs from a
// command line, for administrators and support.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>

namespace CLI {
class App;
}

namespace quillfeed::schedule {

// Adds "schedule" and its four commands to the agent's command line; the one
// that runs sets status: 0 when every asked-for task is there, 1 when one is
// missing, 2 for a bad time (before anything runs).
void add_cli(CLI::App& app, int& status);

// This PC's start offset for the tenant of the configuration at `config` (the
// default one when empty): a digest of its slug and this machine's name,
// within the configured window.
std::chrono::seconds install_offset(const std::string& config);

// "schedule verify" itself, writing to out and err.
int cli_verify(const std::string& times, std::ostream& out, std::ostream& err);

}  // namespace quillfeed::schedule
