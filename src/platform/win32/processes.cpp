// Running programs found by where their program file lies, and the scheduler's
// own verdict on a task this account cannot read.
#include "platform/win32/win32.h"

#include <initguid.h>
#include <ole2.h>
#include <taskschd.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>

namespace quillfeed::platform {
namespace fs = std::filesystem;

namespace {

// A folder as a lower-case prefix ending in one backslash.
std::wstring folder_key(const fs::path& folder) {
  // Slashes become backslashes, trailing backslashes become exactly one, and the case is lowered:
  // "C:/Apps/Quill/" gives "c:\apps\quill\", so "c:\apps\quillx\a.exe" does not match.
  std::wstring key = fs::absolute(folder).lexically_normal().wstring();
  std::replace(key.begin(), key.end(), L'/', L'\\');
  while (!key.empty() && key.back() == L'\\') key.pop_back();
  key += L'\\';
  std::transform(key.begin(), key.end(), key.begin(), [](wchar_t c) { return std::towlower(c); });
  return key;
}

}  // namespace

// Lists every process whose lower-cased program path starts with the folder key, leaving out this
// process, id 0, and any process this account cannot open or query.
std::vector<RunningProgram> programs_under(const fs::path& folder) {
  const std::wstring prefix = folder_key(folder);
  win32::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) win32::fail("CreateToolhelp32Snapshot failed");
  std::vector<RunningProgram> found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    win32::Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) continue;
    // 32768 wide characters hold the longest extended-length path, so the name query does not fail
    // for lack of room.
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) continue;
    image.resize(size);
    std::wstring key = image;
    std::transform(key.begin(), key.end(), key.begin(), [](wchar_t c) { return std::towlower(c); });
    if (key.starts_with(prefix)) found.push_back({entry.th32ProcessID, fs::path(image)});
  }
  return found;
}

bool end_program(std::uint32_t pid, std::chrono::milliseconds wait) {
  win32::Handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  // True only when the process can be opened, is terminated, and is seen to exit within `wait`.
  if (!process || !TerminateProcess(process.get(), 1)) return false;
  return WaitForSingleObject(process.get(), static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
}

// True only when the scheduler answers E_ACCESSDENIED for the task in the root folder; a missing
// task or any other failure gives false.
bool scheduled_task_denied(const std::string& name) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // RPC_E_CHANGED_MODE means COM is already set up on this thread in another mode, which still
  // allows the calls.
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return false;
  bool denied = false;
  ITaskService* service = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_ITaskService, reinterpret_cast<void**>(&service)))) {
    VARIANT none;
    VariantInit(&none);
    ITaskFolder* root = nullptr;
    BSTR root_name = SysAllocString(L"\\");
    if (SUCCEEDED(service->Connect(none, none, none, none)) &&
        SUCCEEDED(service->GetFolder(root_name, &root))) {
      BSTR task_name = SysAllocString(win32::widen(name).c_str());
      IRegisteredTask* task = nullptr;
      const HRESULT got = root->GetTask(task_name, &task);
      denied = got == E_ACCESSDENIED;
      if (task) task->Release();
      SysFreeString(task_name);
      root->Release();
    }
    SysFreeString(root_name);
    service->Release();
  }
  // Only a successful CoInitializeEx (S_OK or S_FALSE) is balanced here; the changed-mode case
  // leaves COM as it was found.
  if (SUCCEEDED(init)) CoUninitialize();
  return denied;
}

}  // namespace quillfeed::platform
