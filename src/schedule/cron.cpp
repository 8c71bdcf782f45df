/*
 * Schedules the agent's daily sync through cron, either as lines in a system file that cron reads
 * and runs as root, or in the calling user's crontab through the crontab command. Every task line
 * ends with a "# " tag naming its task, and that tag is how lines are found, listed, replaced and
 * removed; untagged lines are always kept as they are. The public calls read their settings from
 * environment variables on each call. Registration hands remove, create, verify and list routes to
 * detail::register_tasks, and elevation reruns this program's "schedule apply" through the elevate
 * command. Running agents are also found and killed through /proc.
 */
#include "schedule/cron.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "platform/text.h"
#include "schedule/detail.h"

namespace quillfeed::schedule::cron {
namespace fs = std::filesystem;
namespace {

// An unset variable and an empty one both give the fallback, so exporting an empty value cannot
// blank a setting.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

constexpr const char* ROOT_CONFIG = "/var/lib/quillfeed/config.json";
constexpr const char* CONFIG_FILE = "config.json";

// The configuration path the environment names, else the data folder's.
fs::path path_or_default(const char* value) {
  return value && *value ? fs::path(value) : platform::data_folder() / CONFIG_FILE;
}

// Command settings are split on whitespace into argv words, so "sudo -n crontab" becomes three
// words; a quoted word containing spaces cannot be expressed.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Example: "a\nb" gives {"a"} when keep_partial_last is false (as cron reads it) and {"a", "b"}
// when true, so a rewrite does not lose the unterminated tail.
std::vector<std::string> split_lines(const std::string& text, bool keep_partial_last) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // cron drops a last line that has no line break.
      if (keep_partial_last) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The last line gets its line break too, so cron reads it after a rewrite.
std::string lines_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// A single-quoted word for the shell in which cron keeps every character:
// cron ends the command at a bare "%", so each one goes outside the quotes as
// "\%", which cron turns back into a plain "%".
std::string shell_word(const std::string& text) {
  if (text.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("a path with a line break cannot be scheduled: " + text);
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else if (c == '%')
      out += "'\\%'";
    else
      out += c;
  }
  return out + "'";
}

// Only plain one- or two-digit, in-range minute and hour fields give a time, so "*", lists, ranges
// and steps give "N/A". Example: "5 7 * * * ..." asks for the next 07:05. The system file's "root"
// user field comes after these two fields and does not affect the result.
std::string next_run_of(const std::string& line) {
  const auto fields = words(line);
  auto number = [](const std::string& field, int limit) {
    if (field.empty() || field.size() > 2 ||
        !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -1;
    const int value = std::stoi(field);
    return value < limit ? value : -1;
  };
  if (fields.size() < 2) return "N/A";
  const int minute = number(fields[0], 60), hour = number(fields[1], 24);
  if (minute < 0 || hour < 0) return "N/A";
  return detail::next_daily_run(hour, minute);
}

std::vector<ListedTask> tasks_of(const std::vector<std::string>& lines) {
  std::vector<ListedTask> tasks;
  for (const auto& line : lines) {
    const auto name = tag_of(line);
    if (!name.empty()) tasks.push_back({name, next_run_of(line)});
  }
  return tasks;
}

bool has_task(const std::vector<ListedTask>& tasks, const std::string& name) {
  return std::any_of(tasks.begin(), tasks.end(), [&](const auto& t) { return t.name == name; });
}

// The system file's lines as cron takes them, or nothing when cron would
// ignore the file: a name with other characters than letters, digits, "_" and
// "-", not a regular file, or writable by group or others.
std::vector<std::string> held_system_lines(const Settings& s) {
  const auto name = s.cron_file.filename().string();
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
      }))
    return {};
  std::error_code ec;
  const auto status = fs::status(s.cron_file, ec);
  if (ec || !fs::is_regular_file(status)) return {};
  // A file writable by group or others yields no tasks, so task_state reports such tasks absent
  // even though the file holds them.
  if ((status.permissions() & (fs::perms::group_write | fs::perms::others_write)) !=
      fs::perms::none)
    return {};
  std::ifstream in(s.cron_file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return split_lines(text.str(), false);
}

// Every line of the system file, for rewriting it.
std::vector<std::string> raw_system_lines(const Settings& s) {
  // No checks here: the rewrite keeps every line, including an unterminated last one.
  std::ifstream in(s.cron_file, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return split_lines(text.str(), true);
}

// Replaces the system file through a neighbour whose name has a dot, which
// cron never reads; the file is removed when no line is left.
void write_system_file(const Settings& s, const std::vector<std::string>& lines) {
  // A file left with only blank lines is removed; a missing file is not an error, but other
  // failures throw, and callers catch them.
  if (std::all_of(lines.begin(), lines.end(),
                  [](const auto& l) { return text::trim(l).empty(); })) {
    fs::remove(s.cron_file);
    return;
  }
  fs::path next = s.cron_file;
  // The sibling is written fully and then renamed over the file, so cron reads either the old file
  // or the new one.
  next += ".new";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << lines_text(lines);
    out.close();
    // Closing first flushes the data, so a failed flush is caught by this check as well.
    if (!out) throw platform::OsError("could not write " + next.string(), 0);
  }
  // The mode is set before the rename, because cron ignores a file that group or others can write.
  fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  fs::rename(next, s.cron_file);
}

struct Crontab {
  CommandResult listing;
  bool readable = false;  // listed, or the user simply has none yet
  std::vector<std::string> lines;
};

Crontab read_crontab(const Settings& s) {
  auto cmd = s.crontab;
  cmd.push_back("-l");
  const auto ran = platform::run_child(cmd);
  Crontab table;
  table.listing = {ran.exit_code, ran.out, ran.err};
  if (ran.exit_code == 0) {
    table.readable = true;
    table.lines = split_lines(ran.out, false);
  } else {
    // Any other failure leaves readable false, and add_user_task then returns the listing result
    // without writing, so an unreadable crontab is not replaced by one holding only this task.
    table.readable = ran.err.find("no crontab for") != std::string::npos;
  }
  return table;
}

CommandResult write_crontab(const Settings& s, const std::vector<std::string>& lines) {
  // crontab replaces the user's whole table with the scratch file's lines; the file lives until
  // the child has run.
  detail::ScratchFile file(".cron", lines_text(lines));
  auto cmd = s.crontab;
  cmd.push_back(file.path().string());
  const auto ran = platform::run_child(cmd);
  return {ran.exit_code, ran.out, ran.err};
}

// The lines without those tagged with the task `name`, or with any task of
// the system when `name` is empty.
std::vector<std::string> without(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    const auto tag = tag_of(line);
    // With an empty name only untagged lines are kept.
    if (tag.empty() || (!name.empty() && tag != name)) kept.push_back(line);
  }
  return kept;
}

// Re-applying a time first drops its old line, so each time keeps exactly one line. Failures come
// back as exit code 1 with the message instead of being thrown.
CommandResult add_system_task(const Settings& s, const std::string& exe_path,
                              const std::string& hhmm, std::chrono::seconds offset) {
  if (!platform::is_admin()) return {1, "", "only root can add tasks to " + s.cron_file.string()};
  try {
    auto lines = without(raw_system_lines(s), task_name(hhmm));
    lines.push_back(cron_line(exe_path, hhmm, true, config_for(s.config, true), offset));
    write_system_file(s, lines);
    return {0, "", ""};
  } catch (const std::exception& e) {
    return {1, "", e.what()};
  }
}

CommandResult add_user_task(const Settings& s, const std::string& exe_path, const std::string& hhmm,
                            std::chrono::seconds offset) {
  auto table = read_crontab(s);
  if (!table.readable) return table.listing;
  auto lines = without(table.lines, task_name(hhmm));
  lines.push_back(cron_line(exe_path, hhmm, false, config_for(s.config, false), offset));
  return write_crontab(s, lines);
}

}  // namespace

Settings settings() {
  return {env_or("QUILLFEED_CRON_FILE", "/etc/cron.d/quillfeed"),
          words(env_or("QUILLFEED_CRONTAB", "crontab")),
          words(env_or("QUILLFEED_ELEVATE", "pkexec")),
          env_or("QUILLFEED_AGENT_PROGRAM", ""),
          env_or("QUILLFEED_SYSLOG_SOCKET", "/dev/log"),
          fs::absolute(path_or_default(std::getenv("QUILLFEED_CONFIG"))).lexically_normal()};
}

// An empty result makes cron_line leave out --config. Example: for a system task,
// "/var/lib/quillfeed/./config.json" normalizes to ROOT_CONFIG and so gives an empty path.
fs::path config_for(const fs::path& config, bool system) {
  // What the agent reads without being told: root's own data folder, or the
  // calling user's (the task runs as that same user).
  const fs::path own = system ? fs::path(ROOT_CONFIG) : platform::data_folder() / CONFIG_FILE;
  auto normal = [](const fs::path& path) { return fs::absolute(path).lexically_normal(); };
  return config.empty() || normal(config) == normal(own) ? fs::path() : config;
}

std::string cron_line(const std::string& exe_path, const std::string& hhmm, bool system,
                      const fs::path& config, std::chrono::seconds offset) {
  // cron has minute resolution, so a nonzero second from the shift becomes a "sleep" before the
  // command; the "cd" lets the agent run from its own folder.
  const auto at = shifted(hhmm, offset);
  auto folder = fs::path(exe_path).parent_path().string();
  if (folder.empty()) folder = ".";
  return std::to_string(at.minute) + " " + std::to_string(at.hour) + " * * * " +
         (system ? "root " : "") +
         (at.second ? "sleep " + std::to_string(at.second) + " && " : std::string()) + "cd " +
         shell_word(folder) + " && " + shell_word(exe_path) + " sync" +
         (config.empty() ? "" : " --config " + shell_word(config.string())) + " # " +
         task_name(hhmm);
}

// The name after the last "# " on the line counts only when it contains TASK_PREFIX, so a user's
// own trailing comment is not taken for a task.
std::string tag_of(const std::string& line) {
  const std::string_view entry = text::trim(line);
  if (entry.empty() || entry.front() == '#') return "";  // a comment, not a task
  const size_t mark = entry.rfind("# ");
  if (mark == std::string_view::npos) return "";
  const std::string_view name = text::trim(entry.substr(mark + 2));
  return name.find(TASK_PREFIX) == std::string_view::npos ? "" : std::string(name);
}

// The user's crontab is checked first; a task seen only in the system file counts as present for
// root and as denied for anyone else.
TaskState task_state(const std::string& name) {
  const auto s = settings();
  if (has_task(tasks_of(read_crontab(s).lines), name)) return TaskState::present;
  if (has_task(tasks_of(held_system_lines(s)), name))
    return platform::is_admin() ? TaskState::present : TaskState::denied;
  return TaskState::absent;
}

Verification verify(const std::vector<std::string>& times) {
  return detail::verify_with(times, [](const std::string& name) { return task_state(name); });
}

std::vector<ListedTask> existing() {
  const auto s = settings();
  std::vector<ListedTask> tasks;
  // System tasks are listed only for root, ahead of the user's tasks.
  if (platform::is_admin()) tasks = tasks_of(held_system_lines(s));
  for (auto& task : tasks_of(read_crontab(s).lines)) tasks.push_back(std::move(task));
  return tasks;
}

std::optional<std::string> next_run() { return detail::lowest_next_run(existing()); }

void remove_all() {
  const auto s = settings();
  if (platform::is_admin()) {
    const auto lines = raw_system_lines(s);
    const auto kept = without(lines, "");
    // Each table is rewritten only when a tagged line was dropped; the crontab write's result is
    // not checked either.
    if (kept.size() != lines.size()) {
      try {
        write_system_file(s, kept);
      } catch (const std::exception&) {
        // As with schtasks /delete, an outcome here is not looked at.
      }
    }
  }
  const auto table = read_crontab(s);
  const auto kept = without(table.lines, "");
  if (table.readable && kept.size() != table.lines.size()) write_crontab(s, kept);
}

Registration apply(const std::string& exe_path, const std::vector<std::string>& times,
                   std::chrono::seconds offset) {
  return apply_with_config(exe_path, times, settings().config, offset);
}

Registration apply_with_config(const std::string& exe_path, const std::vector<std::string>& times,
                               const fs::path& config, std::chrono::seconds offset) {
  // Each line is built once and thrown away, so any input cron_line rejects throws before any task
  // is removed or added.
  for (const auto& hhmm : times) cron_line(exe_path, hhmm, false, config);  // fails first
  auto s = settings();
  // The routes capture s, exe_path and offset by reference, so they hold only for the duration of
  // register_tasks.
  s.config = config;
  detail::Routes routes;
  routes.remove_all = [] { remove_all(); };
  routes.create_system = [&](const std::string& hhmm) {
    return add_system_task(s, exe_path, hhmm, offset);
  };
  routes.create_user = [&](const std::string& hhmm) {
    return add_user_task(s, exe_path, hhmm, offset);
  };
  routes.verify = [](const std::vector<std::string>& t) { return verify(t); };
  routes.existing = [] { return existing(); };
  return detail::register_tasks(routes, times);
}

Elevated apply_elevated(const std::string& exe_path, const std::vector<std::string>& times,
                        std::chrono::seconds offset) {
  for (const auto& hhmm : times) cron_line(exe_path, hhmm, true);
  auto cmd = settings().elevate;
  // The elevated run gets the same times, agent path, config and offset, and verify then judges
  // its outcome from the tasks it finds.
  cmd.insert(cmd.end(),
             {exe_path, "schedule", "apply", "--times", text::join(times, ","), "--agent", exe_path,
              "--config", settings().config.string(), "--offset", std::to_string(offset.count())});
  return detail::elevate(cmd, detail::tool_options(std::nullopt), [&] { return verify(times); });
}

bool kill_running_agents(const fs::path& install_dir, const LogFn& log,
                         std::chrono::milliseconds time_limit) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  try {
    const auto s = settings();
    // The program to match comes from QUILLFEED_AGENT_PROGRAM, else install_dir/agent; with
    // neither, any process whose executable file is named "agent" matches.
    const auto program = !s.agent_program.empty() ? s.agent_program
                         : install_dir.empty()    ? fs::path()
                                                  : install_dir / "agent";
    // The exe links in /proc name resolved paths, so the wanted path is resolved the same way
    // before comparing.
    const auto wanted = program.empty() ? fs::path() : fs::weakly_canonical(program);
    // /proc/self links to this process's own id, which keeps the caller from killing itself.
    const auto self = fs::read_symlink("/proc/self").string();
    std::vector<std::string> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const auto pid = entry.path().filename().string();
      if (pid == self ||
          !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      std::error_code ec;  // another user's process, or one that just ended
      auto exe = fs::read_symlink(entry.path() / "exe", ec).string();
      if (ec) continue;
      // A program replaced on disk since it started still names its old path.
      constexpr std::string_view DELETED = " (deleted)";
      if (exe.ends_with(DELETED)) exe.resize(exe.size() - DELETED.size());
      if (wanted.empty() ? fs::path(exe).filename() == "agent" : fs::path(exe) == wanted)
        pids.push_back(pid);
    }
    bool ended = false;
    for (const auto& pid : pids) {
      const auto ran =
          platform::run_child({"kill", "-KILL", pid}, detail::tool_options(time_limit));
      // A kill that overruns the time limit ends the whole check and is reported as a failure.
      if (ran.timed_out) throw platform::OsError("kill did not finish in time", 0);
      // One successful kill is enough to report an agent cleared.
      ended = ended || ran.exit_code == 0;
    }
    say(ended ? "  cleared a running agent" : "  no agent was running");
    return ended;
  } catch (const std::exception& e) {
    say(std::string("  could not check for a running agent: ") + e.what());
    return false;
  }
}

// cron needs nothing switched on, so the only check is whether the syslog socket exists; the time
// limit goes unused.
bool enable_task_history(const LogFn& log, std::chrono::milliseconds) {
  const auto socket = settings().syslog_socket;
  std::error_code ec;
  const bool listening = fs::exists(socket, ec);
  if (log)
    log(listening ? "  task history: cron reports every start to the system log at " +
                        socket.string() + "; nothing to switch on"
                  : "  could not enable task history: no system log at " + socket.string() +
                        " to receive cron's reports");
  return listening;
}

}  // namespace quillfeed::schedule::cron
