#include "platform/descriptor_limit.h"

namespace tavrune::platform {

// Sockets and handles are bounded by the system's memory, not by a soft limit of the process.
Status raiseDescriptorLimit() {
  return {};
}

}  // namespace tavrune::platform
