/*
 * Reports that listeners do not reuse lingering ports, and clears a socket's inherit flag against
 * child processes.
 */
#include "platform/listener_policy.h"

#include <windows.h>
#include <winsock2.h>

namespace tavrune::platform {

bool listenerReusesLingeringPort() {
  return false;
}

void keepFromChildProcesses(std::uintptr_t nativeSocket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(nativeSocket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace tavrune::platform
