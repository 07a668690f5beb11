/*
 * Plays the service manager on a mutex-guarded handler, report list and name list. The service
 * main that `runDispatcher` starts can register its handler and send reports, and `sendControl`
 * then calls that handler on the caller's thread. The mutex is released before the service main,
 * report hook or handler runs, so each of them may call back in.
 */
#include "fakes/fake_service_control.h"

#include <algorithm>
#include <thread>

namespace tavrune::testing {

Status FakeServiceControl::runDispatcher(const std::string& serviceName,
                                         platform::ServiceMainFn main) {
  {
    const std::lock_guard lock(mutex_);
    // Kept even when the dispatcher then fails. `registerControlHandler` appends to the same list,
    // so a dispatch followed by a registration leaves two entries.
    names_.push_back(serviceName);
  }
  if (dispatcherError) return *dispatcherError;
  std::thread serviceThread([&] { main({serviceName}); });
  serviceThread.join();
  return {};
}

Result<platform::StatusHandle> FakeServiceControl::registerControlHandler(
    const std::string& serviceName, platform::ControlHandlerFn handler) {
  const std::lock_guard lock(mutex_);
  names_.push_back(serviceName);
  if (registerError) return *registerError;
  handler_ = std::move(handler);
  return kHandle;
}

Status FakeServiceControl::setStatus(platform::StatusHandle handle,
                                     const platform::ServiceStatus& status) {
  std::function<void(const platform::ServiceStatus&)> hook;
  {
    const std::lock_guard lock(mutex_);
    if (handle != kHandle) return Error{6, "invalid handle", {}};
    if (std::find(failingStates.begin(), failingStates.end(), status.currentState) !=
        failingStates.end()) {
      return Error{5, "access denied", {}};
    }
    reports_.push_back(status);
    // Copied under the lock and called after it: the mutex isn't recursive, so a hook calling
    // `setStatus` or `sendControl` would otherwise deadlock.
    hook = onReport;
  }
  if (hook) hook(status);
  return {};
}

std::optional<std::uint32_t> FakeServiceControl::sendControl(std::uint32_t control) {
  platform::ControlHandlerFn handler;
  {
    const std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) return std::nullopt;
  return handler(control, 0);
}

std::vector<platform::ServiceStatus> FakeServiceControl::reports() const {
  const std::lock_guard lock(mutex_);
  return reports_;
}

std::vector<std::string> FakeServiceControl::registeredNames() const {
  const std::lock_guard lock(mutex_);
  return names_;
}

}  // namespace tavrune::testing
