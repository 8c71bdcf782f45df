/*
 * Linux answers to process and name-resolution questions, through kill and getaddrinfo.
 */
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host.h"

namespace quillfeed::platform {

long process_id() { return static_cast<long>(::getpid()); }

bool process_alive(long pid) {
  // kill treats 0 and negative ids as process groups or every process, so they are refused here.
  if (pid <= 0) return false;
  // Signal 0 sends nothing and only checks; EPERM means the process exists but belongs to another
  // user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool resolves(const std::string& host, int port) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (found) ::freeaddrinfo(found);
  return rc == 0;
}

}  // namespace quillfeed::platform
