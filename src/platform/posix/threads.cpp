#include <pthread.h>

#include "platform/threads.h"

namespace tavrune::platform {

void nameCurrentThread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace tavrune::platform
