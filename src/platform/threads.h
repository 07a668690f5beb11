#pragma once
// Starting the service's own named threads.
//
// Threads of the service are detached: nothing joins them, and those still running when the
// process ends end with it. Starting one can fail (resource exhaustion); the failure is a value.

#include <functional>
#include <string>

#include "platform/result.h"

namespace tavrune::platform {

class ThreadLauncher {
 public:
  virtual ~ThreadLauncher() = default;
  // Starts a detached thread named `name` (default stack size) that runs `body`.
  [[nodiscard]] virtual Status launch(const std::string& name, std::function<void()> body) = 0;
};

// Names the calling thread (best effort; the name is truncated where the platform limits it).
void nameCurrentThread(const std::string& name);

}  // namespace tavrune::platform
