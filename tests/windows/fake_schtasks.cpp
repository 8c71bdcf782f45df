// A stand-in for schtasks.exe, built for Windows, with the behaviours of the
// shell fake in tests/fakes/schtasks. Each task is a file
// %QF_FAKE_STATE%\tasks\<name> holding its time and whether it runs as SYSTEM;
// every call is appended to %QF_FAKE_STATE%\calls.log as one line, the program
// name and each argument separated by tabs. Knobs (environment):
//   QF_FAKE_FAIL_CREATE=all      every /create fails with "Access is denied"
//   QF_FAKE_FAIL_CREATE=system   /create of a SYSTEM task fails so
//   QF_FAKE_FAIL_CREATE=stored   /create stores the task but exits 1 anyway
//   QF_FAKE_PROTECT_SYSTEM=1     SYSTEM tasks are left out of the listing, and
//                                queries and deletions of them are denied
//   QF_FAKE_NEXT_RUN=text        the next-run text of every listed task
//   QF_FAKE_LISTING=file         the listing is this file's content
//   QF_FAKE_DISABLED=1           /query /tn NAME /xml shows the task switched off
//   QF_FAKE_LANG=de|fr           messages in German or French, in code page
//                                850, as the console of such a Windows shows them
//   QF_FAKE_LANG=codes           no messages at all: only the exit codes speak
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/text.h"

namespace fs = std::filesystem;
namespace text = quillfeed::text;
using quillfeed::platform::path_from_utf8;

namespace {

std::string utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string env(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? utf8(value) : "";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value after "key=" in a task file.
std::string field(const fs::path& task, const std::string& key) {
  std::istringstream in(read_file(task));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// The text between <tag> and </tag>, or "".
std::string element(const std::string& xml, const std::string& tag) {
  const auto open = xml.find("<" + tag + ">");
  if (open == std::string::npos) return "";
  const auto start = open + tag.size() + 2;
  const auto close = xml.find("</" + tag + ">", start);
  return close == std::string::npos ? "" : xml.substr(start, close - start);
}

// A message of the fake's language: English as it is, German and French from
// UTF-8 into code page 850; nothing at all for "codes".
std::string in_language(const std::string& en, const std::string& de, const std::string& fr) {
  const std::string lang = env(L"QF_FAKE_LANG");
  if (lang == "codes") return "";
  if (lang != "de" && lang != "fr") return en + "\n";
  const std::wstring wide = path_from_utf8(lang == "de" ? de : fr).wstring();
  int n = WideCharToMultiByte(850, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(850, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                      nullptr);
  return out + "\n";
}

int fail(const std::string& message) {
  std::cerr << in_language("ERROR: " + message, "FEHLER: " + message, "ERREUR : " + message);
  return 1;
}

int refuse(const std::string& en, const std::string& de, const std::string& fr) {
  std::cerr << in_language("ERROR: " + en, "FEHLER: " + de, "ERREUR : " + fr);
  return 1;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(wide[i]));
  LocalFree(wide);

  const std::string state_text = env(L"QF_FAKE_STATE");
  if (state_text.empty()) return fail("QF_FAKE_STATE is not set");
  const fs::path state = path_from_utf8(state_text);
  fs::create_directories(state / "tasks");
  {
    std::ofstream log(state / "calls.log", std::ios::binary | std::ios::app);
    log << "schtasks";
    for (const auto& arg : args) log << '\t' << arg;
    log << '\n';
  }

  std::string op, name, xml, st, ru;
  bool want_xml = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto arg = text::lower(args[i]);
    const bool has_value = i + 1 < args.size();
    if (arg == "/create" || arg == "/query" || arg == "/delete")
      op = arg;
    else if (arg == "/tn" && has_value)
      name = args[++i];
    else if (arg == "/xml" && op == "/query")
      want_xml = true;
    else if (arg == "/xml" && has_value)
      xml = args[++i];
    else if (arg == "/st" && has_value)
      st = args[++i];
    else if (arg == "/ru" && has_value)
      ru = args[++i];
    else if ((arg == "/tr" || arg == "/sc" || arg == "/rl" || arg == "/fo") && has_value)
      ++i;
    else if (arg != "/f" && arg != "/nh")
      return fail("Invalid argument/option - '" + args[i] + "'.");
  }

  const fs::path task = state / "tasks" / path_from_utf8(name);
  const bool protect = env(L"QF_FAKE_PROTECT_SYSTEM") == "1";
  auto is_protected = [&](const fs::path& file) { return protect && field(file, "system") == "1"; };
  auto denied = [] { return refuse("Access is denied.", "Zugriff verweigert", "Accès refusé."); };
  auto not_found = [] {
    return refuse("The system cannot find the file specified.",
                  "Das System kann die angegebene Datei nicht finden.",
                  "Le fichier spécifié est introuvable.");
  };

  if (op == "/create") {
    std::string system = text::lower(ru) == "system" ? "1" : "0";
    if (!xml.empty()) {
      const std::string bytes = read_file(path_from_utf8(xml));
      // Task Scheduler reads task XML in UTF-16 only.
      if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE')
        return fail("The task XML is malformed.");
      fs::copy_file(path_from_utf8(xml), state / path_from_utf8(name + ".xml"),
                    fs::copy_options::overwrite_existing);
      std::string text;  // the ASCII of the UTF-16 text is all that is looked at
      for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text += bytes[i + 1] == 0 && bytes[i] > 0 ? bytes[i] : '?';
      const auto boundary = element(text, "StartBoundary");
      const auto t = boundary.find('T');
      if (t != std::string::npos) st = boundary.substr(t + 1, 5);
      if (element(text, "UserId") == "S-1-5-18") system = "1";
    }
    const std::string knob = env(L"QF_FAKE_FAIL_CREATE");
    if (knob == "all" || (knob == "system" && system == "1")) return denied();
    std::ofstream(task, std::ios::binary) << "time=" << st << "\nsystem=" << system << "\n";
    if (knob == "stored") return fail("One or more of the specified arguments are not valid.");
    std::cout << in_language(
        "SUCCESS: The scheduled task \"" + name + "\" has successfully been created.",
        "ERFOLGREICH: Die geplante Aufgabe \"" + name + "\" wurde erfolgreich erstellt.",
        "Opération réussie : la tâche planifiée \"" + name + "\" a bien été créée.");
    return 0;
  }
  if (op == "/delete") {
    if (!fs::is_regular_file(task)) return not_found();
    if (is_protected(task)) return denied();
    fs::remove(task);
    std::cout << in_language(
        "SUCCESS: The scheduled task \"" + name + "\" was successfully deleted.",
        "ERFOLGREICH: Die geplante Aufgabe \"" + name + "\" wurde erfolgreich gelöscht.",
        "Opération réussie : la tâche planifiée \"" + name + "\" a bien été supprimée.");
    return 0;
  }
  if (op == "/query") {
    if (!name.empty()) {
      if (!fs::is_regular_file(task)) return not_found();
      if (is_protected(task)) return denied();
      if (want_xml) {
        std::cout
            << "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task><Triggers><CalendarTrigger>"
            << "<StartBoundary>2026-01-01T" << field(task, "time")
            << ":00</StartBoundary></CalendarTrigger></Triggers><Settings><Enabled>"
            << (env(L"QF_FAKE_DISABLED") == "1" ? "false" : "true")
            << "</Enabled></Settings></Task>\n";
        return 0;
      }
      if (env(L"QF_FAKE_LANG") == "codes") return 0;
      std::printf(
          "\nFolder: \\\nTaskName                                 Next Run Time          Status\n");
      std::printf("%-40s %-22s Ready\n", name.c_str(),
                  ("12/17/2026 " + field(task, "time") + ":00").c_str());
      return 0;
    }
    if (const auto listing = env(L"QF_FAKE_LISTING"); !listing.empty()) {
      std::cout << read_file(path_from_utf8(listing));
      return 0;
    }
    std::cout << "\"\\Microsoft\\Windows\\Defrag\\ScheduledDefrag\",\"N/A\",\"Ready\"\n";
    std::vector<fs::path> tasks;
    for (const auto& entry : fs::directory_iterator(state / "tasks"))
      if (entry.is_regular_file()) tasks.push_back(entry.path());
    std::sort(tasks.begin(), tasks.end());
    for (const auto& file : tasks) {
      if (is_protected(file)) continue;
      std::string next = env(L"QF_FAKE_NEXT_RUN");
      if (next.empty()) next = "12/17/2026 " + field(file, "time") + ":00";
      std::cout << "\"\\" << utf8(file.filename().wstring()) << "\",\"" << next << "\",\"Ready\"\n";
    }
    std::cout << "\"\\OneDriveUpdate\",\"12/16/2026 23:00:00\",\"Ready\"\n\n";
    return 0;
  }
  return fail("Invalid syntax.");
}
