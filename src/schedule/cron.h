// The Linux form of the schedule, on cron. As root the tasks are lines of one
// file in /etc/cron.d that run as root (ran as "SYSTEM"); otherwise they are
// lines of the user's own crontab (ran as "this user"). Each line carries its
// task name as a trailing comment, "# Quillfeed Sync 1200", and only lines so
// tagged are ever changed.
//
// Reading back asks cron's own sources: `crontab -l` for the user's table, and
// the system file only as cron would take it (a name cron accepts, a regular
// file that neither group nor others may write). To an ordinary user the
// system file's tasks are denied (TaskState): they count as present for verify but
// are not listed, as with SYSTEM tasks on Windows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "schedule/schedule.h"

namespace quillfeed::schedule::cron {

// Where the form reads and writes, from the environment at each call so tests
// can point it at temporary places:
//   QUILLFEED_CRON_FILE       the system file (default /etc/cron.d/quillfeed)
//   QUILLFEED_CRONTAB         the crontab command, split at spaces (default
//                             "crontab"; e.g. "crontab -u someone")
//   QUILLFEED_ELEVATE         the command that runs a command as root behind a
//                             password prompt, split at spaces (default "pkexec")
//   QUILLFEED_AGENT_PROGRAM   the one agent executable kill_running_agents ends;
//                             unset: "agent" in the install folder it is given
//   QUILLFEED_SYSLOG_SOCKET   where cron reports each start (default /dev/log)
//   QUILLFEED_CONFIG          the configuration the tasks read (default: the
//                             calling account's own, as config.json is saved)
struct Settings {
  std::filesystem::path cron_file;
  std::vector<std::string> crontab;
  std::vector<std::string> elevate;
  std::filesystem::path agent_program;
  std::filesystem::path syslog_socket;
  std::filesystem::path config;
};
Settings settings();

// One cron line: "<minute> <hour> * * * [root] [sleep <seconds> && ]cd
// '<folder>' && '<agent>' sync [--config '<path>'] # <task name>", with "%"
// escaped for cron and quotes for the shell; minute and hour are the time
// plus `offset`, its seconds slept off. Throws InvalidTime for a bad time and
// std::invalid_argument for a path with a line break, which no cron line can
// hold.
std::string cron_line(const std::string& exe_path, const std::string& hhmm, bool system,
                      const std::filesystem::path& config = {}, std::chrono::seconds offset = {});

// The configuration a task of root (system) or of the calling user must be
// told to read: `config` unless it is where that account's agent looks by
// itself, else empty. A root run does not see the caller's environment.
std::filesystem::path config_for(const std::filesystem::path& config, bool system);

// The task named by a line's trailing tag, "" for a line without one.
std::string tag_of(const std::string& line);

TaskState task_state(const std::string& name);
Verification verify(const std::vector<std::string>& times);
// The system file's tasks (root only) and then the user's crontab's, with the
// next run as local "YYYY-MM-DD HH:MM", so text order is time order.
std::vector<ListedTask> existing();
std::optional<std::string> next_run();
void remove_all();
Registration apply(const std::string& exe_path, const std::vector<std::string>& times,
                   std::chrono::seconds offset = {});
// apply for tasks that read the configuration at `config`.
Registration apply_with_config(const std::string& exe_path, const std::vector<std::string>& times,
                               const std::filesystem::path& config,
                               std::chrono::seconds offset = {});
// Runs "<exe_path> schedule apply --times ... --agent <exe_path> --config
// <config> --offset <seconds>" through the elevating command, then reads the
// tasks back.
Elevated apply_elevated(const std::string& exe_path, const std::vector<std::string>& times,
                        std::chrono::seconds offset = {});
// Sends SIGKILL (through kill(1)) to every process whose executable is the
// agent program (QUILLFEED_AGENT_PROGRAM, else "agent" in install_dir, else
// any program named "agent"), never the calling process.
bool kill_running_agents(const std::filesystem::path& install_dir, const LogFn& log = {},
                         std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);
// cron records every start in the system log on its own; nothing can be
// switched on. Reports whether a system log is there to receive it.
bool enable_task_history(const LogFn& log = {},
                         std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);

}  // namespace quillfeed::schedule::cron
