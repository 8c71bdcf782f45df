#include "programs/agent/installer_cli.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/text.h"
#include "programs/agent/run_cli.h"
#include "programs/agent/schedule_cli.h"
#include "run/runlog.h"
#include "schedule/schedule.h"
#include "tenant/config.h"
#include "ui/core/folders.h"

namespace quillfeed::installer {
namespace {

namespace fs = std::filesystem;

// Each line goes to standard output and, stamped, to setup.log; the log
// folder is made when missing, and a log that cannot be written is not an
// error of the step.
void say(const std::string& line) {
  std::cout << line << "\n";
  std::error_code ignored;
  const fs::path logs = config::log_dir();
  fs::create_directories(logs, ignored);
  std::ofstream out(logs / "setup.log", std::ios::binary | std::ios::app);
  out << run::local_timestamp() << "  " << line << platform::EOL;
}

fs::path install_folder() { return platform::self_executable().parent_path(); }

// Every program of this install that still runs (a scheduled sync, the status
// window, setup), this step's own process excepted.
void end_programs(const fs::path& folder) {
  for (const auto& program : platform::programs_under(folder)) {
    const bool ended = platform::end_program(program.pid, schedule::TOOL_TIME_LIMIT);
    say(std::string(ended ? "  ended " : "  could not end ") +
        platform::path_to_utf8(program.image.filename()));
  }
}

void begin(const std::string& what) {
  say(std::string(60, '='));
  say("Quillfeed " + what + "  (administrator: " + (schedule::is_admin() ? "yes" : "NO") + ")");
}

// The tasks of the saved times at this PC's own offset after them, as setup
// makes them, then confirmed; 1 when one is missing.
int make_schedule(const std::vector<std::string>& times) {
  const fs::path agent = install_folder() / "agent.exe";
  say("Creating the schedule ...");
  try {
    const auto made =
        schedule::apply(platform::path_to_utf8(agent), times, schedule::install_offset(""));
    for (const auto& error : made.errors) say("  note: " + error);
    say("  running as: " + made.ran_as);
    const auto check = schedule::verify(times);
    say("  " + std::to_string(check.present.size()) + " of " + std::to_string(times.size()) +
        " scheduled task(s) confirmed present");
    for (const auto& name : check.missing) say("    MISSING: " + name);
    return check.ok ? 0 : 1;
  } catch (const std::exception& error) {
    say("FAILED to create the schedule: " + std::string(error.what()));
    return 1;
  }
}

int configure(const std::string& key_file, std::string folder, const std::string& times) {
  begin("unattended install");
  // The package quotes the folder with a blank before the closing quote, so
  // that a folder ending in a backslash does not escape that quote; Windows
  // names never end in a blank.
  while (!folder.empty() && folder.back() == ' ') folder.pop_back();
  const fs::path agent = install_folder() / "agent.exe";
  try {
    say("Saving settings ...");
    const auto written = run_cli::configure_from_key_file(key_file, folder, times,
                                                          platform::path_to_utf8(agent), "");
    say("  saved to " + platform::path_to_utf8(written));
  } catch (const std::exception& error) {
    say("FAILED to save settings: " + std::string(error.what()));
    return 1;
  }
  folders::secure_folders(install_folder(), config::default_path(), say);
  schedule::enable_task_history(say);
  // The times as they were saved, checked and in order.
  try {
    return make_schedule(config::load().times());
  } catch (const std::exception& error) {
    say("FAILED to read the saved settings: " + std::string(error.what()));
    return 1;
  }
}

// After an upgrade: the tasks of the saved times again, now with this
// version's task definition and this install's agent. Nothing to do before
// the first setup.
int reschedule() {
  begin("upgrade");
  std::vector<std::string> times;
  try {
    times = config::load().times();
  } catch (const config::NotConfigured&) {
    say("  not set up yet: no schedule to renew");
    return 0;
  } catch (const std::exception& error) {
    say("FAILED to read the settings: " + std::string(error.what()));
    return 1;
  }
  return make_schedule(times);
}

// The shortcuts setup makes: "Quillfeed Status" on the shared desktop and in
// the shared Start menu. The latter is the package's own entry on Windows,
// which the package removes itself; made by setup alone it goes here.
void remove_setup_shortcuts() {
  std::vector<fs::path> links;
  if (const auto pub = platform::env_var("PUBLIC"))
    links.push_back(platform::path_from_utf8(*pub) / "Desktop" / "Quillfeed Status.lnk");
  if (const auto data = platform::env_var("ProgramData"))
    links.push_back(platform::path_from_utf8(*data) / "Microsoft" / "Windows" / "Start Menu" /
                    "Programs" / "Quillfeed Status.lnk");
  for (const auto& link : links) {
    std::error_code error;
    if (fs::remove(link, error)) say("  removed " + platform::path_to_utf8(link));
  }
}

int remove(bool data) {
  begin("removal from " + platform::path_to_utf8(install_folder()));
  end_programs(install_folder());
  int status = 0;
  try {
    const auto before = schedule::existing().size();
    schedule::remove_all();
    const auto left = schedule::existing();
    say("  removed " + std::to_string(before - std::min(before, left.size())) +
        " scheduled task(s)");
    for (const auto& task : left) say("  still scheduled: " + task.name);
    if (!left.empty()) status = 1;
  } catch (const std::exception& error) {
    say("  could not remove the scheduled tasks: " + std::string(error.what()));
    status = 1;
  }
  remove_setup_shortcuts();
  if (data) {
    const fs::path folder = platform::data_folder();
    std::error_code error;
    fs::remove_all(folder, error);
    // setup.log is gone with it, so this line reaches standard output only.
    std::cout << (error ? "  could not remove " + platform::path_to_utf8(folder) + ": " +
                              error.message()
                        : "  removed " + platform::path_to_utf8(folder))
              << "\n";
    if (error) status = 1;
  } else {
    say("  kept the settings and logs in " + platform::path_to_utf8(platform::data_folder()));
  }
  return status;
}

}  // namespace

void add_cli(CLI::App& app, int& status) {
  auto* installer = app.add_subcommand("installer", "");
  installer->group("");
  installer->require_subcommand(1);

  struct Settings {
    std::string key_file, folder, times;
  };
  auto s = std::make_shared<Settings>();
  auto* configure_cmd = installer->add_subcommand(
      "configure", "Save the settings, set the folder rights and create the schedule");
  configure_cmd->add_option("--key-file", s->key_file, "Sync Key or install code, first line")
      ->required();
  configure_cmd->add_option("--folder", s->folder, "The SoftTrade company folder")->required();
  configure_cmd->add_option("--times", s->times, "Daily sync times, HH:MM[,HH:MM...]")->required();
  configure_cmd->callback([&status, s] { status = configure(s->key_file, s->folder, s->times); });

  installer->add_subcommand("reschedule", "Renew the scheduled syncs of the saved times")
      ->callback([&status] { status = reschedule(); });
  installer->add_subcommand("secure", "Set the access rights of the install and data folders")
      ->callback([&status] {
        folders::secure_folders(install_folder(), config::default_path(), say);
        status = 0;
      });
  installer->add_subcommand("stop", "End every program running from the install folder")
      ->callback([&status] {
        end_programs(install_folder());
        status = 0;
      });
  auto data = std::make_shared<bool>(false);
  auto* remove_cmd = installer->add_subcommand(
      "remove", "End the programs, remove the scheduled tasks and the desktop shortcut");
  remove_cmd->add_flag("--data", *data, "Remove the settings, logs and queue as well");
  remove_cmd->callback([&status, data] { status = remove(*data); });
}

}  // namespace quillfeed::installer
