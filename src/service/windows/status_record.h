#pragma once
// The service's status reports and their conversion to the SERVICE_STATUS record.
//
// The service makes four reports and no others: RUNNING (accepting stop and preshutdown),
// STOP_PENDING (a 5 s wait hint and the check point given), STOPPED clean (exit code 0) and
// STOPPED failed (ERROR_SERVICE_SPECIFIC_ERROR with the service-specific code 1). An `ExitCode`
// is either a Win32 code or a service-specific one; `toServiceStatus` writes the latter as
// ERROR_SERVICE_SPECIFIC_ERROR with the code in dwServiceSpecificExitCode.
//
// Thread safety: plain values and pure functions.
//
// Misuse: building a report by hand instead of taking one of the four; reporting one stop's
// STOP_PENDING twice with the same check point (the service manager then sees no progress).
//
// Example:
//
//   (void)scm.setStatus(handle, toServiceStatus(stopPendingReport(checkPoint++)));

#include <chrono>
#include <cstdint>
#include <variant>

#include "platform/service_control.h"

namespace tavrune::service {

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kAcceptStop = 0x1;
inline constexpr std::uint32_t kAcceptPreshutdown = 0x100;
inline constexpr std::uint32_t kErrorServiceSpecificError = 1066;

struct Win32Exit {
  std::uint32_t code = 0;
  friend bool operator==(Win32Exit, Win32Exit) = default;
};
struct ServiceSpecificExit {
  std::uint32_t code = 0;
  friend bool operator==(ServiceSpecificExit, ServiceSpecificExit) = default;
};
using ExitCode = std::variant<Win32Exit, ServiceSpecificExit>;

struct StatusRecord {
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t currentState = kServiceStopped;
  std::uint32_t controlsAccepted = 0;
  ExitCode exitCode = Win32Exit{0};
  std::uint32_t checkPoint = 0;
  std::chrono::nanoseconds waitHint{0};
};

// dwWaitHint is the wait hint in whole milliseconds, rounded down.
[[nodiscard]] platform::ServiceStatus toServiceStatus(const StatusRecord& record);

// The four reports the service makes, and no others.
[[nodiscard]] StatusRecord runningReport();
// `checkPoint` advances with each report of one stop, so that the service manager sees progress.
[[nodiscard]] StatusRecord stopPendingReport(std::uint32_t checkPoint = 0);
[[nodiscard]] StatusRecord stoppedCleanReport();
[[nodiscard]] StatusRecord stoppedFailedReport();

}  // namespace tavrune::service
