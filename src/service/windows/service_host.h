#pragma once
// The service's lifecycle under the Service Control Manager: the process entry, `serviceMain`,
// `serviceBody`, the control handler, the status reports and `failUnreportable`.
//
// The host holds the two process-wide records of the lifecycle: the shutdown sender slot (a
// mutex-guarded optional sender of the shutdown signal) and the status handle cell (set once
// after the control handler is registered). Everything it does with the system goes through the
// injected ServiceControl; the control server, the PRESHUTDOWN proxy cleanup, the runtime and the
// final process exit are injected too, so that the whole lifecycle runs in a test.
//
// Each STOP_PENDING report of a stop carries the next checkpoint (0, 1, 2, ...): the control
// handler's first one, then one whenever the drain reports that it is still going, so that the
// service manager does not take a drain of several seconds for a hung service.
//
// The runtime made by `serviceMain` lives as long as the host: work abandoned at the stop may
// still hand its answer to the runtime's executors until the process ends.
//
// Once STOPPED has been reported, a stop control (STOP, PRESHUTDOWN) still arriving, as a second
// SIGTERM does natively while the runtime shuts down, reports nothing: the final status stands.
//
// Thread safety: `controlHandler` runs on the dispatcher thread while `serviceMain` runs on the
// service thread; the slot, the cell and the record of the final report are the only state they
// share.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/service_control.h"
#include "service/runtime.h"
#include "service/windows/shutdown_signal.h"
#include "service/windows/status_record.h"

namespace tavrune::service {

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlPreshutdown = 15;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

// The one text shown for a failed call of the service manager layer.
inline constexpr std::string_view kScmCallFailedText = "I/O error in a Windows API call";

struct ServiceHostDeps {
  // Runs the control server until it has drained; calls `reportRunning` once bound and
  // `reportStopping` now and then while the drain lasts.
  using ControlServerFn = std::function<Status(ServiceRuntime& runtime, ShutdownReceiver shutdown,
                                               const std::function<Status()>& reportRunning,
                                               const std::function<void()>& reportStopping)>;
  using RuntimeFactory = std::function<Result<std::unique_ptr<ServiceRuntime>>()>;

  platform::ServiceControl& scm;
  // The service-log writer: writes a line to helper.log, waiting for it at most 500 ms.
  std::function<void(std::string_view)> serviceLog;
  // Writes a text to standard error (the dispatcher failure).
  std::function<void(std::string_view)> standardError;
  RuntimeFactory makeRuntime;
  ControlServerFn runControlServer;
  // PRESHUTDOWN's proxy cleanup, run to completion on a runtime of its own. Returns false when
  // that runtime could not be created (the cleanup is then skipped).
  std::function<bool()> shutdownProxyCleanup;
  // Ends the process at once; does not return in the product.
  std::function<void(int code)> exitProcess;
  // Lifts the process's descriptor limit before the runtime starts; a failure is logged
  // ("[scm] raising the descriptor limit failed: {error}") and the service starts all the same.
  std::function<Status()> raiseDescriptorLimit;
};

class ServiceHost {
 public:
  explicit ServiceHost(ServiceHostDeps deps);

  // The process entry: hands the process to the dispatcher. Returns the process exit status.
  [[nodiscard]] int runEntry();

 private:
  // Run by the dispatcher on the service thread.
  void serviceMain(const std::vector<std::string>& args);
  void serviceBody(ServiceRuntime& runtime);
  // Run by the service manager on its own thread for each control.
  std::uint32_t controlHandler(std::uint32_t control, std::uint32_t eventType);

  [[nodiscard]] Status reportRunning();
  void reportStopPending();
  void signalShutdown();
  void failUnreportable(std::string_view detail);
  [[nodiscard]] Status reportStatus(const StatusRecord& record);

  ServiceHostDeps deps_;
  std::unique_ptr<ServiceRuntime> runtime_;  // used by the service thread only
  std::mutex senderMutex_;
  std::optional<ShutdownSender> sender_;  // under senderMutex_
  std::atomic<bool> handleSet_{false};
  platform::StatusHandle handle_{};  // written once before handleSet_ is released
  // Orders the STOP_PENDING reports against the final STOPPED one, after which none is made.
  std::mutex reportMutex_;
  bool stoppedReported_ = false;      // under reportMutex_
  std::uint32_t stopCheckpoint_ = 0;  // under reportMutex_: the next STOP_PENDING's
};

}  // namespace tavrune::service
