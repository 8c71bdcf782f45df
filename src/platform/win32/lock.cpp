#include "platform/win32/win32.h"

namespace quillfeed::platform {

// A named mutex, created already owned. When it exists already (error 183,
// ERROR_ALREADY_EXISTS) someone else holds or held it: this take is refused,
// even within the same process. The system abandons it when the owner dies.
InstanceLock::InstanceLock(const std::string& name) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, win32::widen(name).c_str());
  if (!mutex) win32::fail("CreateMutexW failed");
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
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
