/*
 * Builds the fixed status values a Windows service reports while running, stopping and stopped,
 * and flattens such a value into the platform's record. That record has no variant, so the exit
 * code is spread over two plain fields.
 */
#include "service/windows/status_record.h"

namespace tavrune::service {

using namespace std::chrono_literals;

platform::ServiceStatus toServiceStatus(const StatusRecord& record) {
  platform::ServiceStatus status;
  status.serviceType = record.serviceType;
  status.currentState = record.currentState;
  status.controlsAccepted = record.controlsAccepted;
  if (const auto* win32 = std::get_if<Win32Exit>(&record.exitCode)) {
    status.win32ExitCode = win32->code;
    status.serviceSpecificExitCode = 0;
  } else {
    // This code tells the service manager to read serviceSpecificExitCode instead; the failed stop
    // therefore comes out as 1066 with 1.
    status.win32ExitCode = kErrorServiceSpecificError;
    status.serviceSpecificExitCode = std::get<ServiceSpecificExit>(record.exitCode).code;
  }
  status.checkPoint = record.checkPoint;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.waitHint).count();
  // A negative hint becomes 0 instead of wrapping to a huge unsigned wait; 5s gives 5000.
  status.waitHint = ms <= 0 ? 0 : static_cast<std::uint32_t>(ms);
  return status;
}

StatusRecord runningReport() {
  return {kServiceWin32OwnProcess,
          kServiceRunning,
          kAcceptStop | kAcceptPreshutdown,
          Win32Exit{0},
          0,
          0ns};
}

// Accepts no controls, unlike the running report.
StatusRecord stopPendingReport(std::uint32_t checkPoint) {
  return {kServiceWin32OwnProcess, kServiceStopPending, 0, Win32Exit{0}, checkPoint, 5s};
}

StatusRecord stoppedCleanReport() {
  return {kServiceWin32OwnProcess, kServiceStopped, 0, Win32Exit{0}, 0, 0ns};
}

StatusRecord stoppedFailedReport() {
  return {kServiceWin32OwnProcess, kServiceStopped, 0, ServiceSpecificExit{1}, 0, 0ns};
}

}  // namespace tavrune::service
