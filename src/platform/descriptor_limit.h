#pragma once
// The process's limit on open descriptors.
//
// `raiseDescriptorLimit` lifts the soft limit on open files (RLIMIT_NOFILE) to the hard limit, so
// that the service can hold as many connections, files and pipes as the system lets it, not the
// 1,024 that a soft default allows. Called once at start; a failure leaves the limit as it was.
// On Windows a process has no such per-process soft limit: nothing to do, and it succeeds.
//
// Thread safety: call it before the service's threads start.

#include "platform/result.h"

namespace tavrune::platform {

[[nodiscard]] Status raiseDescriptorLimit();

}  // namespace tavrune::platform
