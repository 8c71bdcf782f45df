/*
 * Installs the programs for the platform it runs on. Each Form bundles that platform's program
 * names, install folder and the scheduler and shortcut calls, wired by schedule_calls. Typed
 * install folders are normalised into Windows or POSIX form and always end in a "Quillfeed"
 * folder. install_binaries copies each program through a staged file, retries once after closing
 * programs still running from the destination, checks the result and then makes the desktop
 * shortcut (a PowerShell script on Windows, a desktop entry on Linux). setup.log lines are
 * appended with a timestamp.
 */
#include "ui/core/install.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"
#include "platform/text.h"
#include "run/runlog.h"
#include "schedule/cron.h"
#include "schedule/task_scheduler.h"
#include "tenant/config.h"

namespace quillfeed::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view BLANKS = " \t\r\n\v\f";
constexpr const char* LAUNCHER_FILE = "quillfeed-status.desktop";

// Empty parts are kept: "a//b" gives "a", "", "b" and "" gives one empty part. The loop running to
// i == size emits the last part.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Resolves "." and ".." and drops empty parts; ".." above a root is dropped,
// above a relative start it is kept.
std::string join_normalised(const std::vector<std::string>& parts, bool rooted, char separator) {
  // Example: "a", "..", "..", "b" unrooted gives "../b", since "a" is popped and the second ".."
  // has nothing to pop and is kept. Rooted, that ".." is dropped and the result is "b". A kept
  // ".." is never popped by a later one.
  std::vector<std::string> kept;
  for (const auto& part : parts) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (const auto& part : kept) out += (out.empty() ? "" : std::string(1, separator)) + part;
  return out;
}

std::string posix_path(std::string_view text) {
  // Examples: "/a/./b/../c/" gives "/a/c", "/" stays "/", and "" or "./." gives ".".
  const bool rooted = !text.empty() && text.front() == '/';
  const std::string rest = join_normalised(split(text, '/'), rooted, '/');
  if (rooted) return "/" + rest;
  return rest.empty() ? "." : rest;
}

std::string last_part(const std::string& path, char separator) {
  const auto at = path.find_last_of(separator);
  return at == std::string::npos ? path : path.substr(at + 1);
}

std::string same_folder_key(const fs::path& path) {
  // The result is absolute, lexically normal, uses "/" only, has no trailing slash (a bare "/" is
  // kept) and is lower-cased, so two spellings of one folder that differ only in case or
  // separators compare equal.
  std::string text = fs::absolute(path).lexically_normal().generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text::lower(text);
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // An unset or empty variable yields the fallback.
  return value && *value ? value : fallback;
}

std::string single_quoted(const std::string& text) {
  std::string out = "'";
  // Single-quoted string with inner quotes doubled, as the PowerShell script needs: it's becomes
  // 'it''s'.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// One argument of a desktop entry's Exec line, quoted by the entry's own rules.
std::string exec_argument(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A desktop entry value: backslashes escaped, and "%" doubled where it is a field code.
std::string entry_value(const std::string& text, bool exec) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%' && exec)
      out += "%%";
    else
      out += c;
  }
  return out;
}

void say_to(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

}  // namespace

// ---- Forms --------------------------------------------------------------------

namespace {

// The scheduler calls of one form's namespace.
template <class Existing, class Kill, class History, class Apply, class Verify, class Elevate>
void schedule_calls(Form& form, Existing existing, Kill kill, History history, Apply apply,
                    Verify verify, Elevate elevate) {
  // The kill and history calls take arguments in a different order from the form's fields, so
  // these lambdas reorder them and bind schedule::TOOL_TIME_LIMIT.
  form.is_admin = [] { return schedule::is_admin(); };
  form.existing = existing;
  form.kill_running_agents = [kill](const LogFn& log, const std::filesystem::path& folder) {
    return kill(folder, log, schedule::TOOL_TIME_LIMIT);
  };
  form.enable_task_history = [history](const LogFn& log) {
    return history(log, schedule::TOOL_TIME_LIMIT);
  };
  form.apply = apply;
  form.verify = verify;
  form.apply_elevated = elevate;
}

}  // namespace

Form windows_form() {
  namespace w = schedule::windows;
  Form form;
  form.windows = true;
  form.install_dir = std::string(INSTALL_DIR);
  form.programs = {"agent.exe", "Quillfeed Status.exe", "Quillfeed Setup.exe"};
  // Only the Windows form copies the .dll files found beside the programs.
  form.copy_dlls = true;
  schedule_calls(form, &w::existing, &w::kill_running_agents, &w::enable_task_history, &w::apply,
                 &w::verify, &w::apply_elevated);
  form.desktop_shortcut = windows_shortcut;
  return form;
}

Form linux_form() {
  namespace c = schedule::cron;
  Form form;
  // A non-empty QUILLFEED_INSTALL_DIR replaces the built-in Linux install folder.
  form.install_dir = env_or("QUILLFEED_INSTALL_DIR", std::string(LINUX_INSTALL_DIR));
  form.programs = {"agent", "quillfeed-status", "quillfeed-setup"};
  schedule_calls(form, &c::existing, &c::kill_running_agents, &c::enable_task_history, &c::apply,
                 &c::verify, &c::apply_elevated);
  form.desktop_shortcut = desktop_launcher;
  return form;
}

Form native_form() { return platform::WINDOWS ? windows_form() : linux_form(); }

// ---- Install folder -----------------------------------------------------------

namespace {

// A path in normalised Windows form: "/" becomes "\", repeated separators,
// "." and ".." parts are resolved; a drive's root keeps its separator.
std::string windows_path(std::string_view text) {
  std::string path(text);
  std::replace(path.begin(), path.end(), '/', '\\');
  std::string_view rest = path;
  // Examples: "//srv/share/x/../y" gives "\\srv\share\y". Any ".." that would climb above the
  // share is dropped, since the body is joined as rooted. split always returns at least one part,
  // so parts[0] exists.
  if (path.starts_with("\\\\")) {
    // \\server\share is the root of a network path and is kept as it is.
    const auto parts = split(rest.substr(2), '\\');
    std::string root = "\\\\" + parts[0];
    if (parts.size() > 1) root += "\\" + parts[1];
    rest.remove_prefix(std::min(rest.size(), root.size()));
    const std::string body = join_normalised(split(rest, '\\'), true, '\\');
    return body.empty() ? root : root + "\\" + body;
  }
  std::string drive;
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    drive = path.substr(0, 2);
    rest.remove_prefix(2);
  }
  const bool rooted = !rest.empty() && rest.front() == '\\';
  // Examples: "C:/a/../b" gives "C:\b"; "c:\" keeps its separator as "c:\"; "C:" stays
  // drive-relative as "C:"; "a\.." gives ".".
  const std::string out =
      drive + (rooted ? "\\" : "") + join_normalised(split(rest, '\\'), rooted, '\\');
  return out.empty() ? "." : out;
}

}  // namespace

std::string native_path(std::string_view text) {
  return platform::WINDOWS ? windows_path(text) : posix_path(text);
}

std::string install_folder_for(std::string_view typed, const std::string& default_dir,
                               bool windows_form) {
  // Blank input means the default folder. The normalised path never ends up empty (at least "."),
  // so folder.back() below always has a character to read.
  std::string text(text::trim(typed, BLANKS));
  if (text.empty()) text = default_dir;
  const char separator = windows_form ? '\\' : '/';
  std::string folder = windows_form ? windows_path(text) : posix_path(text);
  // The test is case-insensitive. Examples: "D:\Apps" gives "D:\Apps\Quillfeed", "C:\" gives
  // "C:\Quillfeed" with no doubled separator, and "/opt/quillfeed" is kept as it is.
  if (text::lower(last_part(folder, separator)) != "quillfeed") {
    if (folder.back() != separator) folder += separator;
    folder += "Quillfeed";
  }
  return folder;
}

void check_writable(const fs::path& folder) {
  fs::create_directories(folder);
  // Actually writing a probe file catches folders that exist but refuse writes. errno may be 0
  // when the stream fails, so EIO stands in for it in the thrown error.
  const fs::path probe = folder / ".write_test";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (out) out << "ok";
    if (out) out.close();
    if (!out) {
      const std::error_code error(errno ? errno : EIO, std::generic_category());
      throw fs::filesystem_error("cannot write a file", probe, error);
    }
  }
  fs::remove(probe);
}

// ---- Programs -----------------------------------------------------------------

std::filesystem::path agent_exe(const Form& form) {
  // Uses the form's own separator, so the path is built the same way no matter which form is
  // inspected.
  return platform::path_from_utf8(form.install_dir + (form.windows ? "\\" : "/") +
                                  form.agent_name());
}

std::filesystem::path program_folder() { return platform::self_executable().parent_path(); }

bool same_folder(const fs::path& a, const fs::path& b) {
  return same_folder_key(a) == same_folder_key(b);
}

namespace {

// Copied beside and renamed into place, so a program that is still open
// elsewhere is replaced as a whole or not at all.
void place_program(const fs::path& from, const fs::path& to) {
  // The staged "<name>.new" sits in the destination folder so the rename stays within one file
  // system. It is given the source's modification time before being renamed over the target.
  const fs::path staged = to.parent_path() / (to.filename().native() + fs::path(".new").native());
  fs::copy_file(from, staged, fs::copy_options::overwrite_existing);
  fs::last_write_time(staged, fs::last_write_time(from));
  fs::rename(staged, to);
}

void close_programs_in(const fs::path& folder, const LogFn& log) {
  for (const auto& program : platform::programs_under(folder)) {
    say_to(log, "  closing " + platform::path_to_utf8(program.image.filename()) + " to replace it");
    platform::end_program(program.pid, schedule::TOOL_TIME_LIMIT);
  }
}

// Every program the source had must be in the folder now, and the agent in
// any case: the schedule starts it from there and from nowhere else.
void check_installed(const fs::path& destination, const fs::path& source, const Form& form) {
  for (const auto& name : form.programs) {
    // The cases: present in the destination is fine; an agent absent from the source as well is
    // reported as missing from the source; any program the source has but the destination lacks
    // means the copy failed; other programs absent from both are optional.
    if (fs::is_regular_file(destination / name)) continue;
    if (name == form.agent_name() && !fs::is_regular_file(source / name))
      throw std::runtime_error(name + " is missing from " + platform::path_to_utf8(source));
    if (fs::is_regular_file(source / name))
      throw std::runtime_error(name + " is not there after copying");
  }
}

}  // namespace

bool install_binaries(const LogFn& log, const fs::path& destination, const Form& form,
                      const std::optional<fs::path>& source_folder, bool* shortcut) {
  try {
    // The source is taken, in order, from an explicit folder, then the form's program_source, then
    // the folder this program runs from.
    const fs::path source = source_folder                  ? *source_folder
                            : !form.program_source.empty() ? form.program_source
                                                           : program_folder();
    // Installing from the install folder itself skips the copying, but the check and the shortcut
    // still run.
    if (!same_folder(source, destination)) {
      fs::create_directories(destination);
      std::vector<std::string> names(form.programs.begin(), form.programs.end());
      if (form.copy_dlls) {
        for (const auto& item : fs::directory_iterator(source)) {
          if (item.is_regular_file() &&
              text::lower(platform::path_to_utf8(item.path().extension())) == ".dll")
            names.push_back(platform::path_to_utf8(item.path().filename()));
        }
      }
      for (const auto& name : names) {
        const fs::path from = source / platform::path_from_utf8(name);
        // Names the source lacks are skipped here; check_installed decides whether that matters.
        if (!fs::is_regular_file(from)) continue;
        try {
          place_program(from, destination / platform::path_from_utf8(name));
        } catch (const fs::filesystem_error&) {
          // Most likely one of our own programs still runs from there.
          close_programs_in(destination, log);
          // Only one retry is made: a second failure reaches the outer catch, which logs it and
          // returns false.
          place_program(from, destination / platform::path_from_utf8(name));
        }
      }
    }
    check_installed(destination, source, form);
    say_to(log, "  installed to " + platform::path_to_utf8(destination));
    const bool made = form.desktop_shortcut(log, destination);
    // The shortcut result goes only through the optional pointer, so the function returns true
    // even when no shortcut was made.
    if (shortcut) *shortcut = made;
    return true;
  } catch (const std::exception& error) {
    say_to(log, "  could not copy the program to " + platform::path_to_utf8(destination) + ": " +
                    error.what());
    return false;
  }
}

// ---- Launcher -----------------------------------------------------------------

std::string shortcut_script(const std::string& destination) {
  // The shortcut points at "<destination>\<SHORTCUT_NAME>.exe" and starts in the destination
  // folder; both paths are embedded as PowerShell single-quoted strings.
  const std::string target = destination + "\\" + std::string(SHORTCUT_NAME) + ".exe";
  // The Start menu entry (all users' menu, else the user's) is made first and
  // quietly; the exit code tells whether the desktop shortcut was made.
  return "$ErrorActionPreference = 'Stop'; $shell = New-Object -ComObject WScript.Shell; "
         "function Put($places) { foreach ($place in $places) { try { "
         "$link = $shell.CreateShortcut((Join-Path ([Environment]::GetFolderPath($place)) '" +
         std::string(SHORTCUT_NAME) + ".lnk')); $link.TargetPath = " + single_quoted(target) +
         "; $link.WorkingDirectory = " + single_quoted(destination) + "; $link.Description = '" +
         std::string(SHORTCUT_DESCRIPTION) +
         "'; $link.Save(); return $true } catch { } }; return $false }; "
         "$null = Put 'CommonPrograms', 'Programs'; "
         "if (Put 'CommonDesktopDirectory', 'DesktopDirectory') { exit 0 }; exit 1";
}

bool windows_shortcut(const LogFn& log, const fs::path& destination) {
  platform::ChildOptions options;
  options.time_limit = SHORTCUT_TIME_LIMIT;
  try {
    const auto ran = platform::run_child({"powershell", "-NoProfile", "-Command",
                                          shortcut_script(platform::path_to_utf8(destination))},
                                         options);
    // Only exit code 0 counts as success. A time-out, any other exit code and a failure to start
    // PowerShell are each logged as a note, and the function returns false.
    if (ran.timed_out) {
      say_to(log,
             "  note: could not create the desktop shortcut: PowerShell did not finish "
             "within 30 seconds");
    } else if (ran.exit_code == 0) {
      say_to(log, "  desktop shortcut created: " + std::string(SHORTCUT_NAME));
      return true;
    } else {
      say_to(log, "  note: could not create the desktop shortcut");
    }
  } catch (const std::exception& error) {
    say_to(log, std::string("  note: could not create the desktop shortcut: ") + error.what());
  }
  return false;
}

namespace {

// The desktop entry for the status window installed in `destination`. Throws
// std::invalid_argument for a folder name with a line break.
std::string desktop_entry(const fs::path& destination, const std::string& program) {
  const std::string folder = platform::path_to_utf8(destination);
  // A line break would end the Exec or Path line early and start a new key line, so such a folder
  // is refused before anything is written.
  if (folder.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("a desktop entry cannot name a folder with a line break");
  const std::string exec = exec_argument(platform::path_to_utf8(destination / program));
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         std::string(SHORTCUT_NAME) +
         "\n"
         "Comment=" +
         std::string(SHORTCUT_DESCRIPTION) +
         "\n"
         "Exec=" +
         entry_value(exec, true) +
         "\n"
         "Path=" +
         entry_value(folder, false) +
         "\n"
         "Terminal=false\n"
         "Categories=Office;\n";
}

// Where desktop entries are tried, in order: the shared folder
// ($QUILLFEED_SHARED_LAUNCHERS or /usr/share/applications), then the user's
// own ($XDG_DATA_HOME/applications or ~/.local/share/applications).
std::vector<fs::path> launcher_folders() {
  std::vector<fs::path> folders{env_or("QUILLFEED_SHARED_LAUNCHERS", "/usr/share/applications")};
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
    folders.push_back(fs::path(data) / "applications");
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folders.push_back(fs::path(home) / ".local" / "share" / "applications");
  }
  return folders;
}

}  // namespace

bool desktop_launcher(const LogFn& log, const fs::path& destination) {
  std::string entry;
  try {
    // The status program's name comes from the Linux form, since desktop entries exist only there.
    entry = desktop_entry(destination, linux_form().status_name());
  } catch (const std::exception& error) {
    say_to(log, std::string("  note: could not create the desktop shortcut: ") + error.what());
    return false;
  }
  for (const auto& folder : launcher_folders()) {
    std::error_code ignored;
    // Folder creation errors are ignored because a failure to open the file reveals them anyway;
    // the first folder whose file is written wins.
    fs::create_directories(folder, ignored);
    std::ofstream out(folder / LAUNCHER_FILE, std::ios::binary | std::ios::trunc);
    out << entry;
    out.close();
    // The stream is checked after close() so that a failed write or close counts as a failure and
    // the next folder is tried.
    if (out) {
      say_to(log, "  desktop shortcut created: " + std::string(SHORTCUT_NAME));
      return true;
    }
  }
  say_to(log, "  note: could not create the desktop shortcut");
  return false;
}

// ---- setup.log ----------------------------------------------------------------

fs::path install_log_path() {
  std::error_code ignored;
  const fs::path logs = config::log_dir();
  // An error creating the log folder is ignored; the append that follows then fails and reports
  // false.
  fs::create_directories(logs, ignored);
  return logs / "setup.log";
}

bool append_setup_log(std::string_view message) {
  std::string line = run::local_timestamp() + "  ";
  line += message;
  line += platform::EOL;
  std::ofstream out(install_log_path(), std::ios::binary | std::ios::app);
  out << line;
  out.flush();
  // False when the log could not be opened, written or flushed; each call opens the file and
  // appends one line.
  return static_cast<bool>(out);
}

}  // namespace quillfeed::install
