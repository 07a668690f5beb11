#include "platform/process_info.h"

#include <windows.h>

namespace tavrune::platform {

std::uint32_t currentProcessId() {
  return ::GetCurrentProcessId();
}

void exitProcessNow(int code) {
  // TerminateProcess ends every thread at once, without DLL detach notifications that could
  // wait on a lock another thread holds.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::ExitProcess(static_cast<UINT>(code));
}

}  // namespace tavrune::platform
