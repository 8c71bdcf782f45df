// "agent installer": the steps the Windows Installer package runs as custom
// actions, each a command of the installed agent so that an install, an
// upgrade and a removal do what setup and "agent configure" do.
#pragma once

namespace CLI {
class App;
}

namespace quillfeed::installer {

// Adds the hidden "installer" command and its steps; the one that runs sets
// status (0 done, 1 failed). Every step appends its lines to setup.log, which
// is where an unattended install says what failed.
void add_cli(CLI::App& app, int& status);

}  // namespace quillfeed::installer
