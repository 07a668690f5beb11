#include "service/assembly.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "build_config.h"
#include "logging/logging.h"
#include "pipe_probe/process_probe.h"
#include "platform/process_info.h"
#include "platform/standard_error.h"
#include "service/blocking_pool_slot.h"
#include "service/hub/control_server.h"
#include "service/hub/request_pipeline.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"
#include "service/startup_pipe_probe.h"

namespace tavrune::service {

ServiceHostDeps productHostDeps(platform::ServiceControl& scm) {
  const logging::Logging logs = logging::processLogging();
  // Process-wide, never destroyed: requests may still be served while the process ends.
  static hub::V1Routes* const v1 =
      new hub::V1Routes(owner::processCoreSlot(), owner::processCoreServices());
  // Handlers post blocking work here; the runtime's pool is attached while the server runs.
  static BlockingPoolSlot* const blocking = std::make_unique<BlockingPoolSlot>().release();
  auto handler = hub::productRequestHandler(
      logs.sink, *v1, config::kPort,
      [](std::function<void()> task) { return blocking->post(std::move(task)); });
  hub::ControlServerDeps server{
      logs.sink,
      config::kPort,
      handler ? handler.value() : hub::RequestHandler{},
      [&helperLog = logs.helperLog](ServiceRuntime& runtime) {
        startStartupPipeProbe(runtime, helperLog, pipe_probe::processPipeProbeDeps());
      },
      {},  // the proxy watchdog arrives with its own subsystem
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
        blocking->attach(runtime.blocking());
        Status served = hub::runControlServer(server, runtime, std::move(shutdown), reportRunning);
        blocking->detach();
        return served;
      },
      // PRESHUTDOWN's proxy cleanup comes with the proxy watchdog; until then there is nothing
      // to clean.
      [] { return true; },
      [](int code) { platform::exitProcessNow(code); },
  };
}

}  // namespace tavrune::service
