// The Windows form of the schedule: one Task Scheduler task per sync time,
// registered from an XML definition as SYSTEM, read back with schtasks.
#pragma once

#include <filesystem>

#include "schedule/schedule.h"

namespace quillfeed::schedule {
namespace windows {

// The task definition, with the placeholders {name}, {time}, {start}, {exe}
// and {cwd}.
extern const std::string_view TASK_XML;

// "&", "<" and ">" as XML entities, for the two path fields.
std::string esc(std::string_view text);

// The task definition for one time (throws InvalidTime first). Its trigger
// starts `offset` after the time: the install's own fixed offset is written
// into the definition, not a random delay drawn at each start, so the task
// shows its real next run, and catch-up starts and restarts after a failure
// keep the spread they were given.
std::string build_task_xml(const std::string& exe_path, const std::string& hhmm,
                           std::chrono::seconds offset = {});

// One schtasks argument list per time, in order: tasks as SYSTEM with the
// highest run level, and tasks of the user who runs them. Every time is checked
// before any list is built. The start time is the time plus `offset`, to the
// minute (schtasks takes no seconds).
std::vector<std::vector<std::string>> build_commands(const std::string& exe_path,
                                                     const std::vector<std::string>& times,
                                                     std::chrono::seconds offset = {});
std::vector<std::vector<std::string>> build_user_commands(const std::string& exe_path,
                                                          const std::vector<std::string>& times,
                                                          std::chrono::seconds offset = {});

// The folder of the agent's path, as the task's working folder names it.
std::string exe_folder(const std::string& exe_path);

// icacls argument lists that give the install folder and the data folder
// their access lists (SYSTEM and Administrators full control and owners,
// Users read and execute) and the data folder's logs folder one where Users
// may also change files. The elevated route runs them after the tasks.
std::vector<std::vector<std::string>> rights_commands(const std::string& install_dir,
                                                      const std::filesystem::path& data_dir);

// One argument for a batch-file line: wrapped in double quotes, with inner
// quotes backslash-escaped, when it contains a space; unchanged otherwise.
std::string bat_quote(const std::string& arg);

// The arguments through bat_quote, joined by spaces, with what cmd.exe would
// otherwise interpret kept literal (see the definition).
std::string batch_line(const std::vector<std::string>& args);

// Runs one command with null input and no console window. A non-zero exit is
// returned; a program that cannot be started throws platform::OsError.
CommandResult run(const std::vector<std::string>& cmd);

// Registers the task of one time from its definition, written to a temporary
// UTF-16 file that is removed again whatever happens.
CommandResult create_from_xml(const std::string& exe_path, const std::string& hhmm,
                              std::chrono::seconds offset = {});

TaskState task_state(const std::string& name);
// One query per time, in order; the times are not checked.
Verification verify(const std::vector<std::string>& times);
// The system's tasks that the current user can list, in listing order.
std::vector<ListedTask> existing();
// The next start of a task from its definition (schtasks /query /xml, read in
// whatever encoding it comes): the daily time of its trigger as local
// "YYYY-MM-DD HH:MM", "" for a task that is switched off or has no time.
std::string next_run_of_xml(std::string_view xml);
// The earliest next start of the tasks existing() lists, from their
// definitions; nullopt when none has one.
std::optional<std::string> next_run();
// Deletes every task that existing() lists; outcomes are ignored.
void remove_all();
// Replaces the system's tasks by one per time; SYSTEM first, the signed-in
// user when SYSTEM tasks do not appear.
Registration apply(const std::string& exe_path, const std::vector<std::string>& times,
                   std::chrono::seconds offset = {});
// The batch file of the elevated route, CR LF lines: the folders' rights
// (rights_commands), then the SYSTEM tasks (build_commands). It is written in
// the OEM code page, in which cmd reads it; a path that code page cannot hold
// makes it UTF-8 behind a switch of cmd's code page ("chcp 65001"). Throws
// InvalidTime before anything else.
std::string elevated_batch(const std::string& exe_path, const std::vector<std::string>& times,
                           std::chrono::seconds offset = {});
// Creates the SYSTEM tasks from a batch file run behind one administrator prompt.
Elevated apply_elevated(const std::string& exe_path, const std::vector<std::string>& times,
                        std::chrono::seconds offset = {});
// Ends every running agent.exe whose program file lies in install_dir (no
// same-named program elsewhere); true when one was ended.
bool kill_running_agents(const std::filesystem::path& install_dir, const LogFn& log = {},
                         std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);
// Switches on the scheduler's operational event log; true on success.
bool enable_task_history(const LogFn& log = {},
                         std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);

}  // namespace windows
}  // namespace quillfeed::schedule
