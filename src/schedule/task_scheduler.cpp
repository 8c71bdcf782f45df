/*
 * Drives Windows Task Scheduler through its command-line tools. For each time, registration fills
 * TASK_XML, writes it as UTF-16 into a ScratchFile and passes it to schtasks /create /xml; the
 * user fallback uses a plain schtasks command line instead, and both run under
 * detail::register_tasks. The elevated route writes folder-rights commands and SYSTEM creation
 * commands into a batch file, starts it through PowerShell with a RunAs prompt, and then reads the
 * tasks back. Listing parses schtasks' CSV output, next_run reads each task's XML definition, and
 * removal deletes every listed task that carries the prefix.
 */
#include "schedule/task_scheduler.h"

#include <algorithm>
#include <cctype>

#include "platform/platform.h"
#include "platform/text.h"
#include "schedule/detail.h"

namespace quillfeed::schedule::windows {
namespace {

using detail::error_text;

constexpr std::string_view HISTORY_LOG = "Microsoft-Windows-TaskScheduler/Operational";
constexpr size_t HISTORY_ERROR_CHARS = 80;
constexpr std::string_view AGENT_FILE = "agent.exe";

// Replaces each {placeholder} of the template in one pass, so a value that
// itself contains braces stays as it is.
std::string fill(std::string_view text,
                 const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('{', i);
    // With no brace left, the rest of the text is appended after the loop.
    if (open == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const size_t close = text.find('}', open);
    const auto key = text.substr(open + 1, close - open - 1);
    auto found = std::find_if(values.begin(), values.end(),
                              [&](const auto& value) { return value.first == key; });
    // An unclosed brace or an unknown key is kept as a literal "{" and scanning resumes just after
    // it, so "{x}" with no value for x stays "{x}".
    if (close == std::string_view::npos || found == values.end()) {
      out += '{';
      i = open + 1;
      continue;
    }
    // The value is inserted as it is and scanning continues after the closing brace, so braces
    // inside a value are never looked at again.
    out += found->second;
    i = close + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

// UTF-8 to UTF-16 little-endian with a byte-order mark; an invalid byte
// becomes U+FFFD.
std::string utf16le_with_bom(std::string_view text) {
  std::string out = "\xFF\xFE";
  auto put = [&](unsigned unit) {
    // Low byte first, as little-endian order requires.
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    unsigned code = 0xFFFD;
    size_t length = 1;
    if (lead < 0x80) {
      code = lead;
    } else {
      // The lead byte gives the number of continuation bytes: 1 for C2 to DF, 2 for E0 to EF, 3
      // for F0 to F4. Any other lead, including a stray continuation byte, gets 0 and so becomes
      // U+FFFD.
      const size_t extra = lead >= 0xC2 && lead < 0xE0   ? 1
                           : lead >= 0xE0 && lead < 0xF0 ? 2
                           : lead >= 0xF0 && lead < 0xF5 ? 3
                                                         : 0;
      bool valid = extra > 0 && i + extra < text.size();
      // The mask keeps the lead byte's payload bits: 0x1F for a two-byte sequence, 0x0F for three,
      // 0x07 for four.
      unsigned value = lead & (0x3F >> extra);
      for (size_t k = 1; valid && k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        valid = (next & 0xC0) == 0x80;
        // Each continuation byte adds six bits: "é" as C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        value = (value << 6) | (next & 0x3F);
      }
      // Only a valid sequence advances past all its bytes; otherwise one byte is consumed and the
      // next is tried as a fresh lead.
      if (valid) {
        code = value;
        length = extra + 1;
      }
    }
    // Code points beyond 16 bits go out as a surrogate pair: U+1F600 becomes 0xD83D, then 0xDE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
    i += length;
  }
  return out;
}

// Meant for 0 to 99, as the clock fields passed to it are; 7 gives "07".
std::string two_digits(int n) { return std::string(1, char('0' + n / 10)) + char('0' + n % 10); }

std::vector<std::vector<std::string>> commands(const std::string& exe_path,
                                               const std::vector<std::string>& times,
                                               bool as_system, std::chrono::seconds offset) {
  // Every time is checked before any command is built, so one bad time throws InvalidTime and
  // nothing is returned.
  for (const auto& hhmm : times) check_time(hhmm);
  std::vector<std::vector<std::string>> lists;
  for (const auto& hhmm : times) {
    // The name keeps the chosen time while /st gets the shifted one; the offset's seconds are
    // dropped because /st takes only HH:MM.
    const auto at = shifted(hhmm, offset);
    std::vector<std::string> cmd = {"schtasks",
                                    "/create",
                                    "/f",
                                    "/tn",
                                    task_name(hhmm),
                                    "/tr",
                                    "\"" + exe_path + "\" sync",
                                    "/sc",
                                    "daily",
                                    "/st",
                                    two_digits(at.hour) + ":" + two_digits(at.minute)};
    // Only the SYSTEM variant names the account and the highest run level; the user variant leaves
    // them out.
    if (as_system) cmd.insert(cmd.end(), {"/ru", "SYSTEM", "/rl", "HIGHEST"});
    lists.push_back(std::move(cmd));
  }
  return lists;
}

}  // namespace

// The fields {name}, {time}, {start}, {exe} and {cwd} are filled by fill; the principal is fixed,
// so every task made from this template names the same account whoever registers it. The declared
// UTF-16 encoding matches the bytes utf16le_with_bom writes.
const std::string_view TASK_XML = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Quillfeed daily sync at {time}. Reads SoftTrade and uploads it.</Description>
    <URI>\{name}</URI>
  </RegistrationInfo>
  <Triggers>
    <CalendarTrigger>
      <StartBoundary>{start}</StartBoundary>
      <Enabled>true</Enabled>
      <ScheduleByDay>
        <DaysInterval>1</DaysInterval>
      </ScheduleByDay>
    </CalendarTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>S-1-5-18</UserId>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <StartWhenAvailable>true</StartWhenAvailable>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <RestartOnFailure>
      <Interval>PT10M</Interval>
      <Count>3</Count>
    </RestartOnFailure>
    <ExecutionTimeLimit>PT40M</ExecutionTimeLimit>
    <AllowHardTerminate>true</AllowHardTerminate>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
    <Enabled>true</Enabled>
    <Hidden>false</Hidden>
    <WakeToRun>false</WakeToRun>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>{exe}</Command>
      <Arguments>sync</Arguments>
      <WorkingDirectory>{cwd}</WorkingDirectory>
    </Exec>
  </Actions>
</Task>
)";

// Escapes the three characters that would break XML element text; every value it feeds sits in
// element content, not in an attribute, so quotes are left alone.
std::string esc(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

namespace {

// The folder of the agent's path, kept whole for a drive root; "." without one.
std::string working_directory(const std::string& exe_path) {
  // Both separators count, so "C:/Q/agent.exe" gives "C:/Q" just as the backslash form does.
  const size_t last = exe_path.find_last_of("\\/");
  if (last == std::string::npos) return ".";
  const std::string folder = exe_path.substr(0, last);
  // "C:\agent.exe" works in "C:\", not in "C:" (the drive's current folder).
  if (folder.empty() || folder.back() == ':') return exe_path.substr(0, last + 1);
  return folder;
}

}  // namespace

std::string exe_folder(const std::string& exe_path) { return working_directory(exe_path); }

std::vector<std::vector<std::string>> rights_commands(const std::string& install_dir,
                                                      const std::filesystem::path& data_dir) {
  // Accounts by SID, so the lines mean the same on a system of any language.
  const std::string system = "*S-1-5-18:(OI)(CI)F", admins = "*S-1-5-32-544:(OI)(CI)F";
  // Each folder gets two icacls runs: ownership first, then /inheritance:r drops inherited entries
  // and /grant:r sets full control for two accounts and `users` for the third.
  auto folder = [&](const std::string& path, const std::string& users) {
    return std::vector<std::vector<std::string>>{
        {"icacls", path, "/setowner", "*S-1-5-32-544", "/q"},
        {"icacls", path, "/inheritance:r", "/grant:r", system, admins, "*S-1-5-32-545:" + users,
         "/q"}};
  };
  const std::string data = platform::path_to_utf8(data_dir),
                    logs = platform::path_to_utf8(data_dir / "logs");
  // The logs folder is made before its rights are set, so the list must run from top to bottom.
  std::vector<std::vector<std::string>> lines = {{"mkdir", logs}};
  // The install and data folders give the third account read and execute (RX), inherited by files
  // and subfolders; only logs gets modify (M).
  for (const auto& [path, users] :
       {std::pair{install_dir, std::string("(OI)(CI)RX")},
        std::pair{data, std::string("(OI)(CI)RX")}, std::pair{logs, std::string("(OI)(CI)M")}})
    for (auto& line : folder(path, users)) lines.push_back(std::move(line));
  return lines;
}

std::string build_task_xml(const std::string& exe_path, const std::string& hhmm,
                           std::chrono::seconds offset) {
  const auto at = shifted(hhmm, offset);
  // The date is fixed and only its day moves by one when the offset carried the time past
  // midnight; the offset's seconds are kept here, which the /st command line cannot carry.
  const std::string start = std::string("2026-01-0") + (at.next_day ? "2" : "1") + "T" +
                            two_digits(at.hour) + ":" + two_digits(at.minute) + ":" +
                            two_digits(at.second);
  // {time} shows the chosen time and {start} the shifted one; the name holds only the prefix and
  // digits, so it is not escaped.
  return fill(TASK_XML, {{"name", task_name(hhmm)},
                         {"time", hhmm},
                         {"start", start},
                         {"exe", esc(exe_path)},
                         {"cwd", esc(working_directory(exe_path))}});
}

std::vector<std::vector<std::string>> build_commands(const std::string& exe_path,
                                                     const std::vector<std::string>& times,
                                                     std::chrono::seconds offset) {
  return commands(exe_path, times, true, offset);
}

std::vector<std::vector<std::string>> build_user_commands(const std::string& exe_path,
                                                          const std::vector<std::string>& times,
                                                          std::chrono::seconds offset) {
  return commands(exe_path, times, false, offset);
}

std::string bat_quote(const std::string& arg) {
  // Only an argument with a space is quoted; one holding a quote but no space passes through
  // unchanged.
  if (arg.find(' ') == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    // Inner quotes get a backslash for the program's own argument parsing, which cmd does not
    // honour.
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// cmd.exe reads a batch line before the program does. It expands %...% even
// inside quotes, so every "%" is doubled. It toggles its quoting at every
// double quote, blind to the backslash before it, so in a quoted task-run
// value the agent's path sits *outside* cmd's quotes; there "&", "|", "<", ">"
// and "^" would split or redirect the line, so each gets a caret, which cmd
// removes again. Inside cmd's quotes they are already literal.
std::string batch_line(const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  for (const auto& arg : args) quoted.push_back(bat_quote(arg));
  const std::string line = text::join(quoted, " ");
  std::string out;
  bool in_quotes = false;
  for (char c : line) {
    // For the /tr value "\"C:\My Apps\agent.exe\" sync", the outer quote opens and the escaped
    // quote before C: closes again, so the path lies outside cmd's quotes and a "&" in it would
    // get a caret.
    if (c == '"') in_quotes = !in_quotes;
    if (c == '%') {
      // "50%" becomes "50%%", which cmd reads back as a single percent sign.
      out += "%%";
      continue;
    }
    if (!in_quotes && std::string_view("&|<>^").find(c) != std::string_view::npos) out += '^';
    out += c;
  }
  return out;
}

CommandResult run(const std::vector<std::string>& cmd) {
  const auto result = platform::run_child(cmd);  // null input, no window
  return {result.exit_code, result.out, result.err};
}

CommandResult create_from_xml(const std::string& exe_path, const std::string& hhmm,
                              std::chrono::seconds offset) {
  const auto xml = build_task_xml(exe_path, hhmm, offset);
  // /xml takes a file path, so the definition goes through a scratch file, which is removed with
  // its folder when this function returns.
  detail::ScratchFile file(".xml", utf16le_with_bom(xml));
  return run({"schtasks", "/create", "/f", "/tn", task_name(hhmm), "/xml",
              platform::path_to_utf8(file.path())});
}

TaskState task_state(const std::string& name) {
  // schtasks words its refusals in the system's language and exits 1 for all
  // of them; only the scheduler's API tells "denied" from "not there" by code.
  const auto result = run({"schtasks", "/query", "/tn", name});
  // Exit code 0 is taken as present without asking the scheduler's API.
  if (result.code == 0) return TaskState::present;
  return platform::scheduled_task_denied(name) ? TaskState::denied : TaskState::absent;
}

Verification verify(const std::vector<std::string>& times) {
  return detail::verify_with(times, [](const std::string& name) { return task_state(name); });
}

std::vector<ListedTask> existing() {
  const auto result = run({"schtasks", "/query", "/fo", "csv", "/nh"});
  std::vector<ListedTask> tasks;
  size_t start = 0;
  while (start < result.out.size()) {
    size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    const std::string_view line(result.out.data() + start, end - start);
    start = end + 1;

    std::vector<std::string> pieces;
    // Fields are split at "," between quotes; each is then trimmed and its outer quotes stripped,
    // so "\"\\Quillfeed Sync 0730\",\"...\"" gives the name and the next-run text.
    for (size_t from = 0;;) {
      const size_t at = line.find("\",\"", from);
      std::string piece(
          text::trim(line.substr(from, at == std::string_view::npos ? at : at - from)));
      const size_t first = piece.find_first_not_of('"');
      piece = first == std::string::npos
                  ? ""
                  : piece.substr(first, piece.find_last_not_of('"') - first + 1);
      pieces.push_back(piece);
      if (at == std::string_view::npos) break;
      from = at + 3;
    }
    // Rows whose first field lacks the prefix are other tasks and are skipped.
    if (pieces[0].find(TASK_PREFIX) == std::string::npos) continue;
    // Leading backslashes of the task path are dropped, so "\Quillfeed Sync 0730" is listed as
    // "Quillfeed Sync 0730" and matches task_name.
    const size_t name_start = pieces[0].find_first_not_of('\\');
    tasks.push_back({pieces[0].substr(name_start), pieces.size() > 1 ? pieces[1] : ""});
  }
  return tasks;
}

std::string next_run_of_xml(std::string_view xml) {
  std::string text;  // UTF-16 read byte by byte: its ASCII is all that is looked at
  for (char c : xml)
    if (c != '\0') text += c;
  // Any Enabled element set to false, in the trigger or in the settings, means no next run.
  if (text.find("<Enabled>false</Enabled>") != std::string::npos) return "";
  const auto open = text.find("<StartBoundary>");
  if (open == std::string::npos) return "";
  // The time is the five characters after the first "T" following StartBoundary, e.g. "05:00" from
  // "...T05:00:00"; anything that is not a valid HH:MM gives "".
  const auto t = text.find('T', open);
  if (t == std::string::npos) return "";
  const std::string hhmm = text.substr(t + 1, 5);
  if (!std::regex_match(hhmm, TIME_RE)) return "";
  return detail::next_daily_run(std::stoi(hhmm.substr(0, 2)), std::stoi(hhmm.substr(3, 2)));
}

// The listing's next-run texts are in the system's language and date format;
// the definitions say the same in a form that does not change.
std::optional<std::string> next_run() {
  std::vector<ListedTask> runs;
  for (const auto& task : existing()) {
    const auto xml = run({"schtasks", "/query", "/tn", task.name, "/xml"});
    // A task whose definition cannot be read is kept with "", which lowest_next_run skips.
    runs.push_back({task.name, xml.code == 0 ? next_run_of_xml(xml.out) : ""});
  }
  return detail::lowest_next_run(runs);
}

void remove_all() {
  // Every listed task with the prefix is deleted, whatever times it came from; exit codes are not
  // checked, and the later read-back shows what stayed.
  for (const auto& task : existing()) run({"schtasks", "/delete", "/tn", task.name, "/f"});
}

Registration apply(const std::string& exe_path, const std::vector<std::string>& times,
                   std::chrono::seconds offset) {
  detail::Routes routes;
  routes.remove_all = [] { remove_all(); };
  // The lambdas capture exe_path and offset by reference, which holds because register_tasks calls
  // them before apply returns.
  routes.create_system = [&](const std::string& hhmm) {
    return create_from_xml(exe_path, hhmm, offset);
  };
  routes.create_user = [&](const std::string& hhmm) {
    // The user fallback builds the schtasks command line without account options, one time per
    // call.
    return run(build_user_commands(exe_path, {hhmm}, offset).front());
  };
  routes.verify = [](const std::vector<std::string>& t) { return verify(t); };
  routes.existing = [] { return existing(); };
  return detail::register_tasks(routes, times);
}

std::string elevated_batch(const std::string& exe_path, const std::vector<std::string>& times,
                           std::chrono::seconds offset) {
  // The folders' rights first: the batch's exit code stays the last creation's.
  const auto commands = build_commands(exe_path, times, offset);
  // The commands were built before any line is written, so an invalid time throws InvalidTime
  // before a batch exists.
  std::string lines;
  for (const auto& cmd : rights_commands(exe_folder(exe_path), platform::data_folder()))
    lines += batch_line(cmd) + "\r\n";
  for (const auto& cmd : commands) lines += batch_line(cmd) + "\r\n";
  // cmd reads a batch file line by line in the console's code page, the OEM
  // one unless switched. A text that code page cannot hold is written in
  // UTF-8 after switching it.
  if (const auto oem = platform::oem_text(lines)) return "@echo off\r\n" + *oem;
  // chcp 65001 switches the console to UTF-8 before the remaining lines are read, and >nul hides
  // its message.
  return "@echo off\r\nchcp 65001 >nul\r\n" + lines;
}

Elevated apply_elevated(const std::string& exe_path, const std::vector<std::string>& times,
                        std::chrono::seconds offset) {
  const std::string batch = elevated_batch(exe_path, times, offset);
  detail::ScratchFile file(".bat", batch);
  std::string path;
  // Single quotes are doubled because the path sits inside a PowerShell single-quoted string.
  for (char c : platform::path_to_utf8(file.path())) {
    if (c == '\'') path += '\'';
    path += c;
  }
  // Start-Process -Verb RunAs brings up the elevation prompt, and -Wait with -PassThru lets
  // PowerShell exit with the batch's own exit code for elevated_outcome to read; no time limit is
  // set, since the prompt waits for a person.
  return detail::elevate(
      {"powershell", "-NoProfile", "-Command",
       "$p = Start-Process -FilePath '" + path +
           "' -Verb RunAs -Wait -PassThru -WindowStyle Hidden; exit $p.ExitCode"},
      detail::tool_options(std::nullopt), [&] { return verify(times); });
}

bool kill_running_agents(const std::filesystem::path& install_dir, const LogFn& log,
                         std::chrono::milliseconds time_limit) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  try {
    bool ended = false;
    for (const auto& program : platform::programs_under(install_dir)) {
      // Each process under install_dir is matched by its file name alone, lowercased, so
      // "Agent.EXE" matches as well.
      if (text::lower(platform::path_to_utf8(program.image.filename())) != AGENT_FILE) continue;
      // end_program stands first in the or, so it runs for every match even after an earlier one
      // has ended.
      ended = platform::end_program(program.pid, time_limit) || ended;
    }
    say(ended ? "  cleared a running agent" : "  no agent was running");
    return ended;
  } catch (const std::exception& e) {
    say(std::string("  could not check for a running agent: ") + e.what());
    return false;
  }
}

bool enable_task_history(const LogFn& log, std::chrono::milliseconds time_limit) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  try {
    const auto ran = platform::run_child({"wevtutil", "sl", std::string(HISTORY_LOG), "/e:true"},
                                         detail::tool_options(time_limit));
    // A timeout is turned into an exception, so it is logged through the same catch as a failure
    // to start.
    if (ran.timed_out) throw platform::OsError("wevtutil did not finish in time", 0);
    if (ran.exit_code == 0) {
      say("  task history enabled");
      return true;
    }
    // wevtutil's error text is trimmed and cut to HISTORY_ERROR_CHARS, 80 characters.
    say("  could not enable task history: " + text::cut(text::trim(ran.err), HISTORY_ERROR_CHARS));
    return false;
  } catch (const std::exception& e) {
    say(std::string("  could not enable task history: ") + e.what());
    return false;
  }
}

}  // namespace quillfeed::schedule::windows
