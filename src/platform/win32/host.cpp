/*
 * Reports the current process id, checks whether another process id is still running, and checks
 * whether a host name and port resolve, with Winsock started lazily before the first lookup.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/host.h"
#include "platform/win32/win32.h"

namespace quillfeed::platform {
namespace {

// Winsock must be started once per process before any name lookup.
bool winsock_ready() {
  // The start is tried only once; if WSAStartup fails, every later call to resolves returns false
  // without trying again.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool process_alive(long pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  // Access denied means the process exists but belongs to another account, so it counts as alive;
  // any other failure, such as no such id, counts as ended.
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

bool resolves(const std::string& host, int port) {
  if (host.empty() || !winsock_ready()) return false;
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  // The port goes in as a service string, and only success matters: the found addresses are freed
  // at once.
  int rc = GetAddrInfoW(win32::widen(host).c_str(), std::to_wstring(port).c_str(), &hints, &found);
  if (found) FreeAddrInfoW(found);
  return rc == 0;
}

}  // namespace quillfeed::platform
