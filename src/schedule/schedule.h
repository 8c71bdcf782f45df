// The scheduled tasks that start "agent sync" at each sync time: their names,
// definitions, registration and read-back.
//
// Two forms share the shapes below: `windows` (schedule/task_scheduler.h) drives
// Task Scheduler through schtasks, taskkill, wevtutil and powershell; `cron`
// (schedule/cron.h) keeps the tasks in cron. The functions at the end of
// this file are the form of the platform the program was built for. Both forms
// are compiled everywhere, so the Windows one is tested on Linux against fake
// tools.
//
// Nothing here shows anything: results come back as values and progress as
// lines to the caller's log function. Every count of tasks is what the
// scheduler reports afterwards, never what a creating command claimed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_fn.h"

namespace quillfeed::schedule {

inline constexpr std::string_view TASK_PREFIX = "Quillfeed Sync";
inline const std::regex TIME_RE{R"(^([01]\d|2[0-3]):[0-5]\d$)"};

// The ran-as texts of a registration.
inline constexpr std::string_view RAN_AS_SYSTEM = "SYSTEM";
inline constexpr std::string_view RAN_AS_USER = "this user";

// How long taskkill, wevtutil and their Linux counterparts may take.
inline constexpr std::chrono::milliseconds TOOL_TIME_LIMIT{30000};

// Each install starts its syncs at a fixed offset of its own within a window
// after the chosen times (the settings' spread window), so that the PCs of many
// tenants that chose the same times do not reach the database in the same second.
// The offset lies in [0, window): a digest of the tenant and the machine, the
// same on every call for the same pair. A zero window gives zero.
std::chrono::seconds spread_offset(std::string_view slug, std::string_view machine,
                                   std::chrono::seconds window);

// A sync time moved by an offset, as the clock shows it, wrapping at midnight.
struct ClockTime {
  int hour = 0, minute = 0, second = 0;
  bool next_day = false;  // the offset carried it past midnight
};
ClockTime shifted(const std::string& hhmm, std::chrono::seconds offset);

// A sync time that is not "HH:MM" in 24-hour form.
class InvalidTime : public std::invalid_argument {
 public:
  explicit InvalidTime(const std::string& hhmm);
};

// Throws InvalidTime unless hhmm matches TIME_RE.
void check_time(const std::string& hhmm);

// TASK_PREFIX, a space and the time without its colon: "Quillfeed Sync 0730".
std::string task_name(const std::string& hhmm);

// Exit code and both output texts of one command.
struct CommandResult {
  int code = 0;
  std::string out;
  std::string err;
};

// A task's state. `denied`: the task exists, but the current user may not read
// it (a SYSTEM task seen by an ordinary user), so it counts as present.
enum class TaskState { present, denied, absent };

struct Verification {
  bool ok = false;  // nothing missing
  std::vector<std::string> present;
  std::vector<std::string> missing;
};

struct Registration {
  int made = 0;  // given times whose task is listed afterwards
  std::vector<std::string> errors;
  std::string ran_as;  // RAN_AS_SYSTEM or RAN_AS_USER
};

struct Elevated {
  bool ok = false;
  std::string message;
};

struct ListedTask {
  std::string name;
  std::string next_run;  // as the scheduler words it; "" when it gives none
};

bool operator==(const ListedTask& a, const ListedTask& b);

// True when the process runs with administrator rights (root on Linux).
bool is_admin();

// The form of the platform this program was built for: Task Scheduler on
// Windows, cron elsewhere. See the forms' own headers for the details.
TaskState task_state(const std::string& name);
Verification verify(const std::vector<std::string>& times);
std::vector<ListedTask> existing();
std::optional<std::string> next_run();
void remove_all();
// Tasks named by the chosen times that start `offset` after them.
Registration apply(const std::string& exe_path, const std::vector<std::string>& times,
                   std::chrono::seconds offset = {});
Elevated apply_elevated(const std::string& exe_path, const std::vector<std::string>& times,
                        std::chrono::seconds offset = {});
// Ends the agents whose program file lies in install_dir; see the forms.
bool kill_running_agents(const std::filesystem::path& install_dir, const LogFn& log = {},
                         std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);
bool enable_task_history(const LogFn& log = {},
                         std::chrono::milliseconds time_limit = TOOL_TIME_LIMIT);
}  // namespace quillfeed::schedule
