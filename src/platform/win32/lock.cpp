#include "platform/win32/win32.h"

#include <sddl.h>

namespace quillfeed::platform {

namespace {

// SYSTEM and Administrators may do anything with the mutex; every signed-in
// account may wait on it and release it. Without this, a mutex that a SYSTEM
// run made would carry SYSTEM's default list and refuse a user's run outright.
constexpr const wchar_t* LOCK_SDDL = L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100001;;;AU)";

}  // namespace

// A named mutex, created already owned. When it exists already (error 183,
// ERROR_ALREADY_EXISTS) someone else holds or held it: this take is refused,
// even within the same process. A mutex this account may not open (error 5,
// one made with an older, narrower list) exists, so is held by someone else
// just the same. Any other failure is thrown with the system's cause. The
// system abandons the mutex when the owner dies.
InstanceLock::InstanceLock(const std::string& name) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          LOCK_SDDL, SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr))
    win32::fail("ConvertStringSecurityDescriptorToSecurityDescriptorW failed");
  HANDLE mutex = CreateMutexExW(&attributes, win32::widen(name).c_str(), CREATE_MUTEX_INITIAL_OWNER,
                                SYNCHRONIZE | MUTEX_MODIFY_STATE);
  const DWORD error = GetLastError();
  LocalFree(attributes.lpSecurityDescriptor);
  if (!mutex && error == ERROR_ACCESS_DENIED) return;
  if (!mutex) {
    SetLastError(error);
    win32::fail("CreateMutexExW failed");
  }
  if (error == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return;
  }
  owned_ = true;
  handle_ = reinterpret_cast<std::intptr_t>(mutex);
}

InstanceLock::~InstanceLock() {
  if (handle_ == -1) return;
  HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
  if (owned_) ReleaseMutex(mutex);
  CloseHandle(mutex);
}

}  // namespace quillfeed::platform
