#include "service/assembly.h"

#include <optional>

#include "build_config.h"
#include "logging/logging.h"
#include "platform/process_info.h"
#include "platform/standard_error.h"
#include "service/hub/control_server.h"
#include "service/hub/request_pipeline.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"
#include "watchdog/service_watchdog.h"

namespace tavrune::service {

ServiceHostDeps productHostDeps(platform::ServiceControl& scm) {
  const logging::Logging logs = logging::processLogging();
  // Process-wide, never destroyed: requests may still be served while the process ends.
  static hub::V1Routes* const v1 =
      new hub::V1Routes(owner::processCoreSlot(), owner::processCoreServices());
  auto handler = hub::productRequestHandler(logs.sink, *v1, config::kPort);
  hub::ControlServerDeps server{
      logs.sink,
      config::kPort,
      handler ? handler.value() : hub::RequestHandler{},
      {},  // the start-up pipe probe arrives with its own subsystem
      [](ServiceRuntime& runtime) { watchdog::startServiceWatchdog(runtime.io()); },
  };
  std::optional<Error> setupError;
  if (!handler) setupError = handler.error();
  return ServiceHostDeps{
      scm,
      [&writer = logs.serviceLog](std::string_view line) { writer.write(line); },
      [](std::string_view text) { (void)platform::writeStandardError(text); },
      [] { return ServiceRuntime::create(); },
      [server, setupError](ServiceRuntime& runtime, ShutdownReceiver shutdown,
                           const std::function<Status()>& reportRunning) -> Status {
        if (setupError) return *setupError;
        return hub::runControlServer(server, runtime, std::move(shutdown), reportRunning);
      },
      [] { return watchdog::runServiceShutdownCleanup(); },
      [](int code) { platform::exitProcessNow(code); },
  };
}

}  // namespace tavrune::service
