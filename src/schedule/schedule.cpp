/*
 * Holds the scheduler-independent pieces: time checks and task names, the spread offset and its
 * shift on the clock, and the public calls, each of which hands over to the Windows or the cron
 * form by platform::WINDOWS. The detail part is shared by both forms. register_tasks drives a form
 * through its Routes: it removes the old tasks, creates them as SYSTEM, verifies them, falls back
 * to the user, and counts from the listing. elevate and elevated_outcome turn an elevating
 * command's result and a read-back into an Elevated, and ScratchFile gives a form a private file
 * to hand to a tool.
 */
#include "schedule/schedule.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "platform/platform.h"
#include "platform/text.h"
#include "schedule/cron.h"
#include "schedule/detail.h"
#include "schedule/task_scheduler.h"

namespace quillfeed::schedule {
namespace fs = std::filesystem;

InvalidTime::InvalidTime(const std::string& hhmm)
    : std::invalid_argument("'" + hhmm + "' is not a 24-hour HH:MM time") {}

void check_time(const std::string& hhmm) {
  if (!std::regex_match(hhmm, TIME_RE)) throw InvalidTime(hhmm);
}

std::string task_name(const std::string& hhmm) {
  std::string digits = hhmm;
  std::erase(digits, ':');
  return std::string(TASK_PREFIX) + " " + digits;
}

bool operator==(const ListedTask& a, const ListedTask& b) {
  return a.name == b.name && a.next_run == b.next_run;
}

// A failure of the platform's own check is taken as no administrator rights, so callers never see
// an exception from here.
bool is_admin() {
  try {
    return platform::is_admin();
  } catch (const std::exception&) {
    return false;
  }
}

// Each call goes to this system's form: Task Scheduler on Windows, cron
// elsewhere. Both forms are built on both systems.
TaskState task_state(const std::string& name) {
  return platform::WINDOWS ? windows::task_state(name) : cron::task_state(name);
}
Verification verify(const std::vector<std::string>& times) {
  return platform::WINDOWS ? windows::verify(times) : cron::verify(times);
}
std::vector<ListedTask> existing() {
  return platform::WINDOWS ? windows::existing() : cron::existing();
}
std::optional<std::string> next_run() {
  return platform::WINDOWS ? windows::next_run() : cron::next_run();
}
void remove_all() { platform::WINDOWS ? windows::remove_all() : cron::remove_all(); }
Registration apply(const std::string& exe_path, const std::vector<std::string>& times,
                   std::chrono::seconds offset) {
  return platform::WINDOWS ? windows::apply(exe_path, times, offset)
                           : cron::apply(exe_path, times, offset);
}
Elevated apply_elevated(const std::string& exe_path, const std::vector<std::string>& times,
                        std::chrono::seconds offset) {
  return platform::WINDOWS ? windows::apply_elevated(exe_path, times, offset)
                           : cron::apply_elevated(exe_path, times, offset);
}

std::chrono::seconds spread_offset(std::string_view slug, std::string_view machine,
                                   std::chrono::seconds window) {
  // A zero or negative window gives no offset at all, so the remainder below never divides by
  // zero.
  if (window.count() <= 0) return {};
  platform::Digest digest;
  // Lengths first, so that no other pair of texts gives the same input.
  digest.update("quillfeed spread " + std::to_string(slug.size()) + ":");
  digest.update(slug);
  digest.update(std::to_string(machine.size()) + ":");
  digest.update(machine);
  // Fifteen hex digits are 60 bits, which always fit the unsigned 64-bit value, so stoull cannot
  // overflow; the remainder then lies in [0, window), e.g. 0 to 599 seconds for a window of 600.
  const std::uint64_t value = std::stoull(digest.hex().substr(0, 15), nullptr, 16);
  return std::chrono::seconds(
      static_cast<long long>(value % static_cast<std::uint64_t>(window.count())));
}

ClockTime shifted(const std::string& hhmm, std::chrono::seconds offset) {
  check_time(hhmm);
  // Seconds since midnight of the given time: "23:50" gives 85800.
  const long long start = std::stoi(hhmm.substr(0, 2)) * 3600LL + std::stoi(hhmm.substr(3, 2)) * 60;
  // An offset of a day or more is first reduced modulo a day.
  const long long at = start + offset.count() % 86400;
  const long long of_day = at % 86400;
  // With an offset of 900 seconds, "23:50" gives at = 86700 and of_day = 300, so the clock shows
  // 00:05:00 and next_day is true because at reached 86400.
  return {static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
          static_cast<int>(of_day % 60), at >= 86400};
}
bool kill_running_agents(const std::filesystem::path& install_dir, const LogFn& log,
                         std::chrono::milliseconds time_limit) {
  return platform::WINDOWS ? windows::kill_running_agents(install_dir, log, time_limit)
                           : cron::kill_running_agents(install_dir, log, time_limit);
}
bool enable_task_history(const LogFn& log, std::chrono::milliseconds time_limit) {
  return platform::WINDOWS ? windows::enable_task_history(log, time_limit)
                           : cron::enable_task_history(log, time_limit);
}

namespace detail {

std::string next_daily_run(int hour, int minute) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Local seconds since the epoch: UTC seconds plus the zone's offset at this moment.
  const long long local =
      duration_cast<seconds>(now.time_since_epoch()).count() + platform::utc_offset_seconds(now);
  // Floor division, so a moment before the epoch still falls in the day that contains it rather
  // than the one after.
  const long long day = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  long long next = day * 86400 + hour * 3600 + minute * 60;
  // A time already reached today, or reached this very second, moves to tomorrow: at 14:00 local,
  // a 09:15 run gets tomorrow's date.
  if (next <= local) next += 86400;
  const year_month_day date{sys_days{days{next / 86400}}};
  char text[32];
  // The date comes from the day count through the civil calendar of <chrono>; hour and minute are
  // printed as given.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), hour,
                minute);
  return text;
}

std::string error_text(const CommandResult& result) {
  return text::cut(text::trim(result.err.empty() ? result.out : result.err), ERROR_CHARS);
}

std::optional<std::string> lowest_next_run(const std::vector<ListedTask>& tasks) {
  std::optional<std::string> lowest;
  for (const auto& task : tasks) {
    // Blank texts and those containing "N/A" are skipped, so they can never win the text
    // comparison.
    if (task.next_run.empty() || task.next_run.find("N/A") != std::string::npos) continue;
    // A plain string comparison finds the earliest only because texts such as next_daily_run's
    // have fixed widths, largest unit first.
    if (!lowest || task.next_run < *lowest) lowest = task.next_run;
  }
  return lowest;
}

ScratchFile::ScratchFile(const std::string& suffix, std::string_view bytes) {
  std::random_device random;
  // Up to 21 random names are tried (attempts 0 through 20), each 16 hex digits from two draws of
  // std::random_device.
  for (int attempt = 0;; ++attempt) {
    char token[17];
    std::snprintf(token, sizeof token, "%08x%08x", random(), random());
    fs::path candidate = platform::temp_dir() / ("quillfeed-" + std::string(token));
    // create_directory is false when the name exists: someone else's, never reused.
    if (fs::create_directory(candidate)) {
      folder_ = candidate;
      break;
    }
    if (attempt == 20) throw platform::OsError("no free temporary folder name", 0);
  }
  // The file is "task" plus the suffix, e.g. "task.xml", inside the new folder.
  path_ = folder_ / ("task" + suffix);
  std::ofstream file(path_, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  // Checking the stream after close catches a failed open, write or flush alike; the folder is
  // removed before throwing because no destructor runs for a constructor that throws.
  if (!file) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    throw platform::OsError("could not write " + path_.string(), 0);
  }
}

ScratchFile::~ScratchFile() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

Registration register_tasks(const Routes& routes, const std::vector<std::string>& times) {
  // Old tasks go first, so a time no longer chosen does not stay behind.
  routes.remove_all();
  // ran_as stays SYSTEM unless the user fallback is what makes verification pass.
  Registration result{0, {}, std::string(RAN_AS_SYSTEM)};
  for (const auto& hhmm : times) {
    auto created = routes.create_system(hhmm);
    if (created.code != 0) result.errors.push_back(error_text(created));
  }
  // The read-back, not the creating commands' exit codes, decides whether the fallback runs.
  auto check = routes.verify(times);
  if (!check.ok) {
    std::erase(result.errors, std::string());
    // Every time is created again as the user, even those the SYSTEM pass already made.
    for (const auto& hhmm : times) {
      auto created = routes.create_user(hhmm);
      if (created.code != 0) result.errors.push_back(error_text(created));
    }
    check = routes.verify(times);
    if (check.ok) {
      result.ran_as = RAN_AS_USER;
      result.errors.push_back(
          "Could not schedule as SYSTEM, so these run as the logged-in user instead. They will "
          "only run while someone is signed in to this PC.");
    }
  }
  // made counts the given times whose task name appears in the listing; a time given twice counts
  // twice.
  const auto listed = routes.existing();
  for (const auto& hhmm : times) {
    const auto name = task_name(hhmm);
    if (std::any_of(listed.begin(), listed.end(), [&](const auto& t) { return t.name == name; }))
      ++result.made;
  }
  // The missing names come from the last verification, which is the fallback's when it ran.
  if (!check.missing.empty())
    result.errors.push_back("not scheduled: " + text::join(check.missing, ", "));
  return result;
}

Elevated elevated_outcome(const CommandResult& result,
                          const std::function<Verification()>& verify_times) {
  // A nonzero exit with no text at all is read as a declined administrator prompt.
  if (result.code != 0) {
    auto text = error_text(result);
    return {false, text.empty() ? "The administrator prompt was declined." : text};
  }
  // Only after a zero exit is the scheduler asked, and its answer, not the exit code, decides ok.
  const auto check = verify_times();
  if (check.ok)
    return {true,
            "Schedule created (" + std::to_string(check.present.size()) + " task(s) confirmed)."};
  return {false,
          "The prompt was accepted but " + text::join(check.missing, ", ") + " did not appear."};
}

platform::ChildOptions tool_options(std::optional<std::chrono::milliseconds> time_limit) {
  platform::ChildOptions options;
  // The tool keeps the caller's input and console rather than a null input and a hidden window, so
  // a prompt it shows can be answered.
  options.null_input = false;
  options.no_window = false;
  options.time_limit = time_limit;
  return options;
}

Elevated elevate(const std::vector<std::string>& command, const platform::ChildOptions& options,
                 const std::function<Verification()>& verify_times) {
  CommandResult result;
  try {
    const auto ran = platform::run_child(command, options);
    result = {ran.exit_code, ran.out, ran.err};
  } catch (const platform::OsError& error) {
    // A command that cannot be started becomes exit code 1 carrying the error's text, so
    // elevated_outcome reports that text rather than a declined prompt.
    result = {1, "", error.what()};
  }
  return elevated_outcome(result, verify_times);
}

}  // namespace detail
}  // namespace quillfeed::schedule
