#include "service/owner/core_child.h"

#include <utility>

namespace tavrune::owner {

CoreChild::CoreChild(std::unique_ptr<platform::Process> process,
                     std::unique_ptr<platform::ReadFile> standardError)
    : process_(std::move(process)), standardError_(std::move(standardError)) {}

Result<platform::ProcessState> tryWait(CoreChild& child) {
  return child.process().poll();
}

Result<bool> awaitEnd(CoreChild& child, std::chrono::milliseconds timeout) {
  return child.process().wait(timeout);
}

Status kill(CoreChild& child) {
  Status terminated = child.process().terminate();
  if (terminated || !platform::isAccessDenied(terminated.error())) return terminated;
  // Terminating a process that has already ended is refused this way; as long as the child can
  // still be polled, the caller goes on to watch it.
  if (tryWait(child)) return {};
  return terminated;
}

}  // namespace tavrune::owner
