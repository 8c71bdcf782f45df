// The headless agent: started by the scheduled task with "sync", and by
// administrators and support for the other commands.
#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "programs/agent/installer_cli.h"
#include "programs/agent/jet_dump.h"
#include "programs/agent/run_cli.h"
#include "programs/agent/schedule_cli.h"
#include "programs/agent/snapshot_cli.h"

int main(int argc, char** argv) {
  quillfeed::platform::buffer_standard_streams();
  CLI::App app{"Quillfeed agent: syncs a SoftTrade company folder to the tenant database"};
  app.set_version_flag("--version", AGENT_VERSION);
  app.require_subcommand(0, 1);
  int status = 0;
  // Command modules add their subcommands here; the one that runs sets status.
  quillfeed::run_cli::add_commands(app, status);
  quillfeed::snapshot_cli::add_commands(app, status);
  quillfeed::schedule::add_cli(app, status);
  quillfeed::jet_dump::add_command(app, status);
  quillfeed::installer::add_cli(app, status);

  // UTF-8 arguments on every system: folder paths and names need not be ASCII.
  auto args = quillfeed::platform::arguments(argc, argv);
  std::vector<char*> pointers;
  for (auto& arg : args) pointers.push_back(arg.data());
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  if (argc < 2) std::cout << app.help();
  return status;
}
