#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace quillfeed::platform {

// An abstract Unix socket name is a kernel object: it vanishes with the last
// descriptor, so a killed owner frees it, and a second bind (even from this
// process) fails with EADDRINUSE. Any other failure is the system's, not a
// holder's, and is thrown with its cause.
InstanceLock::InstanceLock(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int code = errno;
    throw OsError("cannot make the lock " + name + ": " + std::strerror(code), code);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string abstract = "quillfeed-lock-" + name;
  if (abstract.size() > sizeof(addr.sun_path) - 1) abstract.resize(sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    owned_ = true;
    handle_ = fd;
  } else {
    const int code = errno;
    ::close(fd);
    if (code != EADDRINUSE)
      throw OsError("cannot take the lock " + name + ": " + std::strerror(code), code);
  }
}

InstanceLock::~InstanceLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace quillfeed::platform
