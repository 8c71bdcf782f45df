// A stand-in for powershell.exe that understands the one script the setup
// program runs: the Start menu entry and the desktop shortcut through
// "WScript.Shell". It reads the link's name, target, working folder and
// description and the special folders to try out of the script's
// single-quoted strings, and makes each link with the shell's own IShellLink
// in the first folder of its kind that takes it: exit code 0 when the desktop
// shortcut was made, else 1; 2 for a command line it does not know. (Wine's
// own powershell.exe is a stub that runs nothing and exits with 0.)
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

// The single-quoted strings of a PowerShell script, '' read as one quote.
std::vector<std::wstring> quoted(const std::wstring& script) {
  std::vector<std::wstring> out;
  for (std::size_t i = 0; i < script.size(); ++i) {
    if (script[i] != L'\'') continue;
    std::wstring text;
    for (++i; i < script.size(); ++i) {
      if (script[i] == L'\'') {
        if (i + 1 < script.size() && script[i + 1] == L'\'') {
          text += L'\'';
          ++i;
          continue;
        }
        break;
      }
      text += script[i];
    }
    out.push_back(text);
  }
  return out;
}

// The string that follows `name` in the script.
std::wstring after(const std::wstring& script, const std::wstring& name) {
  const std::size_t at = script.find(name);
  if (at == std::wstring::npos) return {};
  const auto rest = quoted(script.substr(at + name.size()));
  return rest.empty() ? std::wstring() : rest.front();
}

bool make_link(int csidl, const std::wstring& name, const std::wstring& target,
               const std::wstring& folder, const std::wstring& description) {
  wchar_t place[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, 0, place))) return false;
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return false;
  link->SetPath(target.c_str());
  link->SetWorkingDirectory(folder.c_str());
  link->SetDescription(description.c_str());
  IPersistFile* file = nullptr;
  bool ok = SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)));
  if (ok) {
    const std::wstring path = std::wstring(place) + L"\\" + name;
    ok = SUCCEEDED(file->Save(path.c_str(), TRUE));
    file->Release();
  }
  link->Release();
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 || std::wstring(argv[1]) != L"-NoProfile" || std::wstring(argv[2]) != L"-Command")
    return 2;
  const std::wstring script = argv[3];
  if (script.find(L"WScript.Shell") == std::wstring::npos) return 2;
  const std::wstring target = after(script, L"$link.TargetPath = ");
  const std::wstring folder = after(script, L"$link.WorkingDirectory = ");
  const std::wstring description = after(script, L"$link.Description = ");
  std::wstring name;
  for (const auto& text : quoted(script)) {
    if (text.size() > 4 && text.compare(text.size() - 4, 4, L".lnk") == 0) name = text;
  }
  if (target.empty() || name.empty()) return 2;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // The folders follow the function that makes one link: the Start menu's
  // first, then the desktop's.
  const std::size_t calls = script.rfind(L"return $false");
  bool menu = false, desktop = false;
  for (const auto& place : quoted(script.substr(calls == std::wstring::npos ? 0 : calls))) {
    const bool on_desktop = place == L"CommonDesktopDirectory" || place == L"DesktopDirectory";
    const int csidl = place == L"CommonDesktopDirectory" ? CSIDL_COMMON_DESKTOPDIRECTORY
                      : place == L"DesktopDirectory"     ? CSIDL_DESKTOPDIRECTORY
                      : place == L"CommonPrograms"       ? CSIDL_COMMON_PROGRAMS
                      : place == L"Programs"             ? CSIDL_PROGRAMS
                                                         : -1;
    bool& made = on_desktop ? desktop : menu;
    if (csidl >= 0 && !made) made = make_link(csidl, name, target, folder, description);
  }
  const int code = desktop ? 0 : 1;
  CoUninitialize();
  return code;
}
