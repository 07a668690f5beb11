/*
 * Raises the soft limit on open descriptors to the hard limit, which an unprivileged process may
 * do, and changes nothing when both are already equal.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include "platform/posix/errno_error.h"

namespace tavrune::platform {

Status raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return lastError();
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return lastError();
  return {};
}

}  // namespace tavrune::platform
