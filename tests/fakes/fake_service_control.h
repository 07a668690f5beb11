#pragma once
// A service manager that records every status report and lets a test send controls.
//
// `runDispatcher` calls the service main on a thread of its own (as the real dispatcher does)
// and returns when it has returned, or fails with a set error without calling it. Registration
// and status reports can be made to fail.

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/service_control.h"

namespace tavrune::testing {

class FakeServiceControl final : public platform::ServiceControl {
 public:
  Status runDispatcher(const std::string& serviceName, platform::ServiceMainFn main) override;
  Result<platform::StatusHandle> registerControlHandler(
      const std::string& serviceName, platform::ControlHandlerFn handler) override;
  Status setStatus(platform::StatusHandle handle, const platform::ServiceStatus& status) override;

  // Sends a control to the registered handler; nothing when none is registered.
  std::optional<std::uint32_t> sendControl(std::uint32_t control);
  [[nodiscard]] std::vector<platform::ServiceStatus> reports() const;
  [[nodiscard]] std::vector<std::string> registeredNames() const;

  std::optional<Error> dispatcherError;
  std::optional<Error> registerError;
  // Report states (dwCurrentState) whose SetServiceStatus fails.
  std::vector<std::uint32_t> failingStates;
  // Runs inside setStatus after a report is recorded (e.g. to send STOP once RUNNING arrives).
  std::function<void(const platform::ServiceStatus&)> onReport;

  static constexpr platform::StatusHandle kHandle{0x5eed};

 private:
  mutable std::mutex mutex_;
  platform::ControlHandlerFn handler_;
  std::vector<platform::ServiceStatus> reports_;
  std::vector<std::string> names_;
};

}  // namespace tavrune::testing
