#pragma once
// The Service Control Manager, reached through StartServiceCtrlDispatcherW,
// RegisterServiceCtrlHandlerExW and SetServiceStatus.
//
// The SCM calls plain functions: a service main and a control handler without any pointer back
// to a C++ object. Both are static trampolines here that forward at once to the callbacks given
// to `runDispatcher` and `registerControlHandler`. Those callbacks live in one process-wide
// slot (a process hosts one service of its own, SERVICE_WIN32_OWN_PROCESS), guarded by a mutex
// that is held only to store or copy them, never while one runs. Every Win32ServiceControl
// therefore shares that slot; a later registration replaces the earlier callbacks.
//
// - `runDispatcher` blocks in StartServiceCtrlDispatcherW until the service has stopped. The
//   service main runs on the thread the dispatcher creates, with the arguments converted from
//   UTF-16 (ill-formed parts become U+FFFD). Started outside the SCM the call fails with
//   ERROR_FAILED_SERVICE_CONTROLLER_CONNECT (1063).
// - The control handler runs on the dispatcher thread, the one blocked in `runDispatcher`; its
//   result is handed back to the SCM as is. The context pointer is null and unused.
// - Failures are Errors with the call's GetLastError() code and its rendered text.
//
// Thread safety: all members may be called from any thread.

#include "platform/service_control.h"

namespace tavrune::platform::win32 {

class Win32ServiceControl final : public ServiceControl {
 public:
  Status runDispatcher(const std::string& serviceName, ServiceMainFn main) override;
  Result<StatusHandle> registerControlHandler(const std::string& serviceName,
                                              ControlHandlerFn handler) override;
  Status setStatus(StatusHandle handle, const ServiceStatus& status) override;
};

}  // namespace tavrune::platform::win32
