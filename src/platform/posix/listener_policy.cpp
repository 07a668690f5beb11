#include "platform/listener_policy.h"

namespace tavrune::platform {

bool listenerReusesLingeringPort() {
  return true;
}

}  // namespace tavrune::platform
