/*
 * Returns the calling process's id, and ends the process without running exit handlers or flushing
 * stdio.
 */
#include "platform/process_info.h"

#include <unistd.h>

namespace tavrune::platform {

std::uint32_t currentProcessId() {
  return static_cast<std::uint32_t>(::getpid());
}

void exitProcessNow(int code) {
  ::_exit(code);
}

}  // namespace tavrune::platform
