// Folder access lists, network paths, and the environment read as UTF-16.
#include "platform/win32/win32.h"

#include <aclapi.h>
#include <sddl.h>
#include <winnetwk.h>

#include <cstdio>

namespace quillfeed::platform {
namespace fs = std::filesystem;

namespace {

// Read and execute (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE) and modify
// (that plus write, append and delete), as the file dialogs name them.
constexpr DWORD READ_EXECUTE = 0x1200a9;
constexpr DWORD MODIFY = 0x1301bf;

// Owner Administrators; a protected list (nothing from the parent) whose
// entries pass to files (OI) and subfolders (CI).
std::wstring sddl_for(FolderUse use) {
  // Sixteen wide characters hold the mask as "0x" and its hex digits with room to spare, e.g.
  // "0x1200a9" for the programs folder.
  wchar_t users[16];
  std::swprintf(users, 16, L"0x%lx", use == FolderUse::programs ? READ_EXECUTE : MODIFY);
  // SYSTEM (SY) and Administrators (BA) get full access; built-in Users (BU) get only the mask
  // chosen above.
  return std::wstring(L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;") + users + L";;;BU)";
}

// Frees, on leaving scope, a buffer the system allocated with LocalAlloc, such as a SID string or
// a security descriptor.
struct LocalMemory {
  void* p = nullptr;
  ~LocalMemory() {
    if (p) LocalFree(p);
  }
};

// A null SID or a failed conversion gives an empty string, not an error.
std::string sid_text(PSID sid) {
  LocalMemory text;
  if (!sid || !ConvertSidToStringSidW(sid, reinterpret_cast<wchar_t**>(&text.p))) return "";
  return win32::narrow(static_cast<wchar_t*>(text.p));
}

// Only exact matches are named, so a mask with one bit beyond MODIFY comes back as hex rather than
// "modify".
std::string rights_text(DWORD mask) {
  if ((mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS || (mask & GENERIC_ALL)) return "full";
  if (mask == MODIFY) return "modify";
  if (mask == READ_EXECUTE) return "read-execute";
  char text[16];
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(mask));
  return text;
}

}  // namespace

// The owner and DACL pointers point into the descriptor held by sd, so sd must stay alive until
// both SetNamedSecurityInfoW calls are done.
void restrict_folder(const fs::path& folder, FolderUse use) {
  LocalMemory sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl_for(use).c_str(), SDDL_REVISION_1,
                                                            &sd.p, nullptr))
    win32::fail("ConvertStringSecurityDescriptorToSecurityDescriptorW failed");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd.p, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd.p, &owner, &defaulted);
  std::wstring path = folder.wstring();
  // The owner may always rewrite the list, so it goes to Administrators first;
  // a process without the right to give ownership away keeps the old owner.
  SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr,
                        nullptr, nullptr);
  // The protected flag cuts the folder off from its parent's entries; only a failure of this
  // second call is thrown, while a refused owner change is ignored.
  const DWORD rc = SetNamedSecurityInfoW(
      path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS)
    throw OsError(
        "cannot set the access list of " + win32::narrow(path) + ": " + win32::system_message(rc),
        static_cast<int>(rc));
}

// The owner and DACL point into sd, so every SID is turned into text before sd is freed; a null
// DACL leaves the entry list empty.
FolderRights folder_rights(const fs::path& folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory sd;
  const DWORD rc = GetNamedSecurityInfoW(folder.wstring().c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &sd.p);
  if (rc != ERROR_SUCCESS)
    throw OsError("cannot read the access list of " + win32::narrow(folder.wstring()) + ": " +
                      win32::system_message(rc),
                  static_cast<int>(rc));
  FolderRights rights;
  rights.owner = sid_text(owner);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd.p, &control, &revision);
  rights.inherits = (control & SE_DACL_PROTECTED) == 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // Deny entries and every other non-allow type keep only their inherited flag; their SID and
    // mask are not read.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      rights.entries.push_back({"deny or other", "0x0", (header->AceFlags & INHERITED_ACE) != 0});
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    rights.entries.push_back({sid_text(&allowed->SidStart), rights_text(allowed->Mask),
                              (header->AceFlags & INHERITED_ACE) != 0});
  }
  return rights;
}

// A UNC path is returned as it is; a path without a drive letter, or on a local drive, is not a
// network path; a mapped drive whose share cannot be read gives true with an empty path.
NetworkPath network_path(const std::string& folder) {
  const std::wstring wide = win32::widen(folder);
  if (wide.starts_with(L"\\\\")) return {true, folder};
  if (wide.size() < 2 || wide[1] != L':') return {};
  const std::wstring drive = wide.substr(0, 2);
  if (GetDriveTypeW((drive + L"\\").c_str()) != DRIVE_REMOTE) return {};
  // A share name longer than 1024 wide characters makes WNetGetConnectionW fail, which gives the
  // true-and-empty result.
  std::wstring remote(1024, L'\0');
  DWORD size = static_cast<DWORD>(remote.size());
  if (WNetGetConnectionW(drive.c_str(), remote.data(), &size) != NO_ERROR) return {true, ""};
  remote.resize(wcslen(remote.c_str()));
  std::wstring rest = wide.substr(2);
  // "Z:feeds" and "Z:\feeds" both join as "\feeds"; with Z mapped to "\\srv\share\" the trailing
  // backslash is dropped, giving "\\srv\share\feeds".
  if (!rest.empty() && rest.front() != L'\\') rest = L"\\" + rest;
  while (!remote.empty() && remote.back() == L'\\') remote.pop_back();
  return {true, win32::narrow(remote + rest)};
}

std::optional<std::string> env_var(const char* name) {
  const std::wstring wide_name = win32::widen(name);
  // The size counts the terminating null, so 1 or less means the variable is unset or empty; both
  // give nullopt.
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  // A result as large as the buffer means the value grew between the two calls, and that also
  // gives nullopt.
  if (n == 0 || n >= size) return std::nullopt;
  value.resize(n);
  return win32::narrow(value);
}

// Without best-fit substitution, a character with no exact form in the OEM code page sets lossy,
// and the whole conversion gives nullopt rather than altered text.
std::optional<std::string> oem_text(std::string_view utf8) {
  if (GetOEMCP() == CP_UTF8) return std::string(utf8);
  const std::wstring wide = win32::widen(utf8);
  if (wide.empty()) return std::string();
  BOOL lossy = FALSE;
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr, 0,
                                    nullptr, &lossy);
  if (n <= 0 || lossy) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_OEMCP, WC_NO_BEST_FIT_CHARS, wide.data(), size, out.data(), n, nullptr,
                      &lossy);
  if (lossy) return std::nullopt;
  return out;
}

std::vector<std::string> missing_libraries(const std::vector<std::string>& names,
                                           const fs::path& folder) {
  std::vector<std::string> missing;
  for (const auto& name : names) {
    const fs::path beside = folder / win32::widen(name);
    // Each library is tried beside the folder, then in System32, loaded only as a data file so
    // none of its code runs.
    HMODULE module = LoadLibraryExW(beside.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module)
      module = LoadLibraryExW(win32::widen(name).c_str(), nullptr,
                              LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_AS_DATAFILE);
    if (module)
      FreeLibrary(module);
    else
      missing.push_back(name);
  }
  return missing;
}

}  // namespace quillfeed::platform
