// What the setup wizard does to the machine: where the programs go, copying
// them there, the launcher for the status window, the scheduler calls and the
// setup log. Nothing here touches a widget; progress goes to a log sink.
//
// A `Form` gathers what differs between the systems: the programs' file names,
// the default install folder, the launcher and the schedule's form. The
// native form is the one of the system the program was built for; the other
// one is built everywhere so that it can be exercised against stand-in tools.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_fn.h"
#include "schedule/schedule.h"

namespace quillfeed::install {

// The default install folder of the Windows form.
inline constexpr std::string_view INSTALL_DIR = "C:\\Quillfeed";
// The Linux form's default install folder, unless QUILLFEED_INSTALL_DIR is set.
inline constexpr std::string_view LINUX_INSTALL_DIR = "/opt/quillfeed";

inline constexpr std::string_view SHORTCUT_NAME = "Quillfeed Status";
inline constexpr std::string_view SHORTCUT_DESCRIPTION = "Quillfeed - sync status and Sync Now";
inline constexpr std::chrono::milliseconds SHORTCUT_TIME_LIMIT{30000};

struct Form {
  bool windows = false;                 // Windows names and path rules
  std::string install_dir;              // the default destination
  std::array<std::string, 3> programs;  // the agent, the status window, setup
  // The libraries the programs load ship beside them: every "*.dll" of the
  // source folder goes with them.
  bool copy_dlls = false;
  std::function<bool()> is_admin;
  std::function<std::vector<schedule::ListedTask>()> existing;
  std::function<bool(const LogFn&, const std::filesystem::path& install_dir)> kill_running_agents;
  std::function<bool(const LogFn&)> enable_task_history;
  // The agent's path, the times, and this install's start offset.
  std::function<schedule::Registration(const std::string&, const std::vector<std::string>&,
                                       std::chrono::seconds)>
      apply;
  std::function<schedule::Verification(const std::vector<std::string>&)> verify;
  std::function<schedule::Elevated(const std::string&, const std::vector<std::string>&,
                                   std::chrono::seconds)>
      apply_elevated;
  // Makes the status window's launcher for programs installed in the folder;
  // false (after saying why) when none was made.
  std::function<bool(const LogFn&, const std::filesystem::path&)> desktop_shortcut;
  // Where install_binaries takes the programs from; empty: program_folder().
  std::filesystem::path program_source;

  const std::string& agent_name() const { return programs[0]; }
  const std::string& status_name() const { return programs[1]; }
};

// Task Scheduler, "agent.exe", "Quillfeed Status.exe", "Quillfeed Setup.exe",
// C:\Quillfeed and a desktop shortcut made through PowerShell.
Form windows_form();
// cron, "agent", "quillfeed-status", "quillfeed-setup", /opt/quillfeed (or
// $QUILLFEED_INSTALL_DIR) and a desktop-entry launcher.
Form linux_form();
Form native_form();

// ---- Install folder -----------------------------------------------------------

// A path in normalised form for the system the program was built for: on
// Windows "/" becomes "\"; repeated separators, "." and ".." parts are
// resolved; a drive's root keeps its separator.
std::string native_path(std::string_view text);

// The folder the programs go into for what was typed in the destination: the
// default when blank, normalised, with a "Quillfeed" subfolder added unless
// its last part already is that name in any case.
std::string install_folder_for(std::string_view typed, const std::string& default_dir,
                               bool windows_form);

// Creates the folder and proves it writable with a file ".write_test" that is
// written and deleted. Throws std::filesystem::filesystem_error or
// std::runtime_error.
void check_writable(const std::filesystem::path& folder);

// ---- Programs -------------------------------------------------------------------

// The agent in the form's default install folder; the path config.json
// records until the install says where the agent really went.
std::filesystem::path agent_exe(const Form& form = native_form());

// The folder of the running program.
std::filesystem::path program_folder();

// True when two paths name the same folder, compared as absolute paths without
// regard to case or separator style.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Copies the form's programs that exist in `source` (and, with copy_dlls, its
// DLLs) into `destination` (replacing, keeping their timestamps), unless both
// are the same folder, then makes the launcher. A program that cannot be
// replaced is tried once more after closing whatever runs from `destination`.
// False (after saying why) when anything failed or any of the programs is not
// in `destination` afterwards. `source` defaults to program_folder();
// `shortcut`, when given, learns whether the launcher was made.
bool install_binaries(const LogFn& log, const std::filesystem::path& destination,
                      const Form& form = native_form(),
                      const std::optional<std::filesystem::path>& source = std::nullopt,
                      bool* shortcut = nullptr);

// ---- Launcher -------------------------------------------------------------------

// The one-line PowerShell script that puts "Quillfeed Status.lnk" on the
// shared desktop, else on the user's own, for programs in `destination`.
std::string shortcut_script(const std::string& destination);
// Runs shortcut_script through "powershell -NoProfile -Command".
bool windows_shortcut(const LogFn& log, const std::filesystem::path& destination);

// Writes "quillfeed-status.desktop" into the first launcher folder that takes it.
bool desktop_launcher(const LogFn& log, const std::filesystem::path& destination);

// ---- setup.log ----------------------------------------------------------------

// Creates the log folder when missing and returns the path of "setup.log".
std::filesystem::path install_log_path();
// Appends one stamped line; false when the file could not be written.
bool append_setup_log(std::string_view message);

}  // namespace quillfeed::install
