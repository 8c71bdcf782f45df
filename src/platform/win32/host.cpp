#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/host.h"

namespace quillfeed::platform {

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

bool resolves(const std::string& host, int port) {
  if (host.empty()) return false;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (found) freeaddrinfo(found);
  WSACleanup();
  return rc == 0;
}

}  // namespace quillfeed::platform
