#pragma once
// The Linux stand-in for the Service Control Manager.
//
// `runDispatcher` blocks SIGTERM and SIGINT for the whole process, runs the service main on a
// thread of its own and turns each of those signals into a STOP control for the registered
// handler, until the service main returns. Status reports go to the systemd notify socket named
// by NOTIFY_SOCKET (READY=1 for RUNNING, STOPPING=1 for STOP_PENDING) when it is set, and
// nowhere otherwise. `exitStatus` maps the last report to the process's exit status: 0 for a
// clean STOPPED, 1 for anything else.

#include <mutex>
#include <optional>

#include "platform/service_control.h"

namespace tavrune::platform::posix {

class PosixServiceControl final : public ServiceControl {
 public:
  Status runDispatcher(const std::string& serviceName, ServiceMainFn main) override;
  Result<StatusHandle> registerControlHandler(const std::string& serviceName,
                                              ControlHandlerFn handler) override;
  Status setStatus(StatusHandle handle, const ServiceStatus& status) override;

  [[nodiscard]] int exitStatus() const;

 private:
  mutable std::mutex mutex_;
  ControlHandlerFn handler_;                 // under mutex_
  std::optional<ServiceStatus> lastStatus_;  // under mutex_
};

}  // namespace tavrune::platform::posix
