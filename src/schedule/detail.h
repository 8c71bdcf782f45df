// Pieces both forms of the schedule share. Not for use outside the schedule
// modules and the agent's schedule command.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "schedule/schedule.h"

namespace quillfeed::schedule::detail {

// Error texts of the scheduler's commands are cut to this many characters.
inline constexpr size_t ERROR_CHARS = 200;

// A failed command's standard error, or its output when that is empty,
// stripped and cut to ERROR_CHARS.
std::string error_text(const CommandResult& result);
// Local "YYYY-MM-DD HH:MM" of the next time the clock shows hour:minute, so
// that text order is time order.
std::string next_daily_run(int hour, int minute);
// The lowest next-run text, ignoring "" and anything containing "N/A".
std::optional<std::string> lowest_next_run(const std::vector<ListedTask>& tasks);

// A new file in a folder of its own under the temporary folder, removed with
// the folder when this goes out of scope; a failure to remove is ignored. The
// private folder keeps another user from placing a file at the name first.
class ScratchFile {
 public:
  ScratchFile(const std::string& suffix, std::string_view bytes);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// What `apply` needs of a form: a task per time as SYSTEM and as the user,
// the read-back, and removal.
struct Routes {
  std::function<void()> remove_all;
  std::function<CommandResult(const std::string& hhmm)> create_system;
  std::function<CommandResult(const std::string& hhmm)> create_user;
  std::function<Verification(const std::vector<std::string>& times)> verify;
  std::function<std::vector<ListedTask>()> existing;
};

// Removes the old tasks, creates the SYSTEM ones, and falls back to the
// user's when the read-back misses any; the result is what is there afterwards.
Registration register_tasks(const Routes& routes, const std::vector<std::string>& times);

// The outcome of an elevated registration from the elevating command's result
// and, when it succeeded, the read-back of the times.
Elevated elevated_outcome(const CommandResult& result,
                          const std::function<Verification()>& verify_times);

// How the scheduler's tools run: with the caller's input and console, and
// killed after time_limit when one is given.
platform::ChildOptions tool_options(std::optional<std::chrono::milliseconds> time_limit);

// Runs the elevating command and gives its outcome. A command that cannot be
// started at all is a prompt that never came: not scheduled, with its error.
Elevated elevate(const std::vector<std::string>& command, const platform::ChildOptions& options,
                 const std::function<Verification()>& verify_times);

// Asks the scheduler for each time's task: present and denied tasks count as
// there, absent ones as missing. Both forms verify this way.
template <class StateOf>
Verification verify_with(const std::vector<std::string>& times, StateOf state_of) {
  Verification check;
  for (const auto& hhmm : times) {
    const auto name = task_name(hhmm);
    (state_of(name) == TaskState::absent ? check.missing : check.present).push_back(name);
  }
  check.ok = check.missing.empty();
  return check;
}

}  // namespace quillfeed::schedule::detail
