#pragma once
// The three calls the service makes of the Service Control Manager.
//
// Windows: StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW and SetServiceStatus, with
// static trampolines that forward at once to the callbacks given here.
// Linux: a foreground host in their place. `runDispatcher` runs the service main on a thread of
// its own and turns SIGTERM and SIGINT into STOP controls; status reports go to the systemd
// notify socket when NOTIFY_SOCKET is set (READY=1 for RUNNING, STOPPING=1 for STOP_PENDING)
// and nowhere otherwise.
//
// Thread safety: `runDispatcher` is called once, by the process's first thread, and blocks until
// the service has stopped; `registerControlHandler` belongs at the start of the service main;
// `setStatus` may be called from any thread.
//
// Misuse: starting threads before `runDispatcher` (on Linux they would not inherit its blocked
// stop signals, and a SIGTERM could end the process instead of stopping the service); blocking in
// the control handler (it runs on the dispatcher's thread, which then sees no further control).
//
// Example (the service main):
//
//   TAVRUNE_ASSIGN_OR_RETURN(StatusHandle handle, scm.registerControlHandler(name, handler));
//   TAVRUNE_TRY(scm.setStatus(handle, toServiceStatus(runningReport())));

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tavrune::platform {

// The SERVICE_STATUS record, field for field.
struct ServiceStatus {
  std::uint32_t serviceType = 0;
  std::uint32_t currentState = 0;
  std::uint32_t controlsAccepted = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Opaque SERVICE_STATUS_HANDLE.
struct StatusHandle {
  std::uintptr_t value = 0;
  friend bool operator==(StatusHandle, StatusHandle) = default;
};

// Called on the thread the dispatcher creates, with the service's arguments.
using ServiceMainFn = std::function<void(std::vector<std::string> args)>;
// (control, event type) -> NO_ERROR or ERROR_CALL_NOT_IMPLEMENTED; called on the dispatcher thread.
using ControlHandlerFn =
    std::function<std::uint32_t(std::uint32_t control, std::uint32_t eventType)>;

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // Hands the process to the dispatcher; returns once the service has stopped.
  [[nodiscard]] virtual Status runDispatcher(const std::string& serviceName,
                                             ServiceMainFn main) = 0;
  [[nodiscard]] virtual Result<StatusHandle> registerControlHandler(const std::string& serviceName,
                                                                    ControlHandlerFn handler) = 0;
  [[nodiscard]] virtual Status setStatus(StatusHandle handle, const ServiceStatus& status) = 0;
};

}  // namespace tavrune::platform
