// The Windows form of the schedule: one Task Scheduler task per sync time,
// registered from an XML definition as SYSTEM, read back with schtasks.
#pragma once

#include "schedule/schedule.h"

namespace quillfeed::schedule {
namespace windows {

// The task definition, with the placeholders {name}, {time}, {exe} and {cwd}.
extern const std::string_view TASK_XML;

// "&", "<" and ">" as XML entities, for the two path fields.
std::string esc(std::string_view text);

// The task definition for one time (throws InvalidTime first).
std::string build_task_xml(const std::string& exe_path, const std::string& hhmm);

// One schtasks argument list per time, in order: tasks as SYSTEM with the
// highest run level, and tasks of the user who runs them. Every time is checked
// before any list is built.
std::vector<std::vector<std::string>> build_commands(const std::string& exe_path,
                                                     const std::vector<std::string>& times);
std::vector<std::vector<std::string>> build_user_commands(const std::string& exe_path,
                                                          const std::vector<std::string>& times);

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
CommandResult create_from_xml(const std::string& exe_path, const std::string& hhmm);

// PRESENT, PROTECTED or ABSENT.
std::string task_state(const std::string& name);
// One query per time, in order; the times are not checked.
Verification verify(const std::vector<std::string>& times);
// The system's tasks that the current user can list, in listing order.
std::vector<ListedTask> existing();
// The lowest next-run text in plain text order, ignoring "" and "N/A".
std::optional<std::string> next_run();
// Deletes every task that existing() lists; outcomes are ignored.
void remove_all();
// Replaces the system's tasks by one per time; SYSTEM first, the signed-in
// user when SYSTEM tasks do not appear.
Registration apply(const std::string& exe_path, const std::vector<std::string>& times);
// Creates the SYSTEM tasks from a batch file run behind one administrator prompt.
Elevated apply_elevated(const std::string& exe_path, const std::vector<std::string>& times);
// Ends every running agent program; true when one was ended.
bool kill_running_agents(const LogFn& log = {},
                         std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);
// Switches on the scheduler's operational event log; true on success.
bool enable_task_history(const LogFn& log = {},
                         std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);

}  // namespace windows
}  // namespace quillfeed::schedule
