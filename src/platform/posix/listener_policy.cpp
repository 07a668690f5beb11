/*
 * Answers that lingering ports are reused, and marks sockets close-on-exec.
 */
#include "platform/listener_policy.h"

#include <fcntl.h>

namespace tavrune::platform {

bool listenerReusesLingeringPort() {
  return true;
}

void keepFromChildProcesses(std::uintptr_t nativeSocket) {
  const int fd = static_cast<int>(nativeSocket);
  const int flags = ::fcntl(fd, F_GETFD);
  // The existing flags are read first so that setting FD_CLOEXEC keeps them.
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace tavrune::platform
