#include "platform/listener_policy.h"

namespace tavrune::platform {

bool listenerReusesLingeringPort() {
  return false;
}

}  // namespace tavrune::platform
