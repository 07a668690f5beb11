/*
 * Runs a service main and a control handler given as C++ callables behind the plain functions the
 * SCM can call. Registration puts the callable into the shared slot before the Windows call that
 * makes it reachable. Each trampoline then takes its own copy from the slot, drops the lock and
 * calls it, so a callback may itself register a handler or set the status without a deadlock.
 */
#include "platform/win32/win32_service_control.h"

#include <windows.h>

#include <memory>
#include <mutex>

#include "platform/no_destructor.h"
#include "platform/os_error.h"
#include "platform/win32/last_error.h"
#include "platform/win32/wide.h"

namespace tavrune::platform::win32 {
namespace {

// The one place the SCM's callbacks reach; see the header.
struct CallbackSlot {
  std::mutex mutex;
  std::shared_ptr<const ServiceMainFn> main;        // under mutex
  std::shared_ptr<const ControlHandlerFn> handler;  // under mutex
};

CallbackSlot& callbackSlot() {
  static NoDestructor<CallbackSlot> slot;
  return *slot;
}

// `member` is a reference so that it is read under the lock, not at the call. The copy shares
// ownership, which keeps a running callback alive when the slot is reset or replaced meanwhile.
template <typename Fn>
std::shared_ptr<const Fn> copyOf(const std::shared_ptr<const Fn>& member) {
  const std::lock_guard lock(callbackSlot().mutex);
  return member;
}

void WINAPI serviceMainTrampoline(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  args.reserve(argc);
  for (DWORD i = 0; i < argc; ++i)
    args.push_back(toUtf8Lossy(argv[i] ? argv[i] : L""));
  const auto main = copyOf(callbackSlot().main);
  if (main && *main) (*main)(std::move(args));
}

DWORD WINAPI controlHandlerTrampoline(DWORD control, DWORD eventType, LPVOID /*eventData*/,
                                      LPVOID /*context*/) {
  const auto handler = copyOf(callbackSlot().handler);
  // With no handler in the slot the SCM is told that the control is not handled.
  if (!handler || !*handler) return ERROR_CALL_NOT_IMPLEMENTED;
  return (*handler)(control, eventType);
}

}  // namespace

Status Win32ServiceControl::runDispatcher(const std::string& serviceName, ServiceMainFn main) {
  // Not const, because the service table takes a pointer to mutable characters. It lives until the
  // dispatcher returns, as the table points into it.
  TAVRUNE_ASSIGN_OR_RETURN(auto name, toWide(serviceName));
  {
    const std::lock_guard lock(callbackSlot().mutex);
    callbackSlot().main = std::make_shared<const ServiceMainFn>(std::move(main));
  }
  // The null entry marks the end of the table.
  const SERVICE_TABLE_ENTRYW table[] = {
      {name.data(), &serviceMainTrampoline},
      {nullptr, nullptr},
  };
  const BOOL ok = ::StartServiceCtrlDispatcherW(table);
  // Read before the lock and the reset below, either of which could change the thread's last
  // error.
  const DWORD error = ::GetLastError();
  {
    const std::lock_guard lock(callbackSlot().mutex);
    callbackSlot().main.reset();
  }
  if (!ok) return osError(error);
  return {};
}

Result<StatusHandle> Win32ServiceControl::registerControlHandler(const std::string& serviceName,
                                                                 ControlHandlerFn handler) {
  TAVRUNE_ASSIGN_OR_RETURN(const auto name, toWide(serviceName));
  {
    // Stored first: the SCM may send a control as soon as the registration returns.
    const std::lock_guard lock(callbackSlot().mutex);
    callbackSlot().handler = std::make_shared<const ControlHandlerFn>(std::move(handler));
  }
  const SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(name.c_str(), &controlHandlerTrampoline, nullptr);
  if (handle == nullptr) return lastError();
  // The handle travels as a plain integer, which keeps Windows types out of StatusHandle;
  // `setStatus` casts it back.
  return StatusHandle{reinterpret_cast<std::uintptr_t>(handle)};
}

Status Win32ServiceControl::setStatus(StatusHandle handle, const ServiceStatus& status) {
  SERVICE_STATUS record{};
  record.dwServiceType = status.serviceType;
  record.dwCurrentState = status.currentState;
  record.dwControlsAccepted = status.controlsAccepted;
  record.dwWin32ExitCode = status.win32ExitCode;
  record.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
  record.dwCheckPoint = status.checkPoint;
  record.dwWaitHint = status.waitHint;
  const auto native = reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.value);
  if (!::SetServiceStatus(native, &record)) return lastError();
  return {};
}

}  // namespace tavrune::platform::win32
