#pragma once
// Starting the service's own named threads.
//
// Threads of the service are detached: nothing joins them, and those still running when the
// process ends end with it. Starting one can fail (resource exhaustion); the failure is a value.
//
// Thread safety: `launch` may be called from any thread at once.
//
// Misuse: a body that uses an object which may be destroyed before the thread ends (nothing waits
// for it: capture shared owners, or objects that live as long as the process); a body that lets
// an exception escape (it ends the process).
//
// Example:
//
//   const Status started = threads.launch("w4b-hash", [this, key, job] { runJob(key, job); });
//   if (!started) finish(key, job, DigestFailed{});  // the failure is a value, not an exception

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
