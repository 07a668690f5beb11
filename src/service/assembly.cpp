#include "service/assembly.h"

#include <functional>
#include <utility>

#include <boost/asio/post.hpp>

#include "build_config.h"
#include "logging/logging.h"
#include "pipe_probe/process_probe.h"
#include "platform/descriptor_limit.h"
#include "platform/process_info.h"
#include "platform/standard_error.h"
#include "service/hub/control_server.h"
#include "service/hub/routes.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"
#include "service/startup_pipe_probe.h"
#include "watchdog/service_watchdog.h"

namespace tavrune::service {

ServiceHostDeps productHostDeps(platform::ServiceControl& scm) {
  const logging::Logging logs = logging::processLogging();
  // Process-wide, never destroyed: requests may still be served while the process ends.
  static hub::V1Routes* const v1 =
      new hub::V1Routes(owner::processCoreSlot(), owner::processCoreServices());
  return ServiceHostDeps{
      scm,
      [&writer = logs.serviceLog](std::string_view line) { writer.write(line); },
      [](std::string_view text) { (void)platform::writeStandardError(text); },
      [] { return ServiceRuntime::create(); },
      [&sink = logs.sink, &helperLog = logs.helperLog, &serviceLog = logs.serviceLog](
          ServiceRuntime& runtime, ShutdownReceiver shutdown,
          const std::function<Status()>& reportRunning,
          const std::function<void()>& reportStopping) -> Status {
        const hub::ProductRouteDeps routes{
            sink,
            *v1,
            owner::processCoreSlot(),
            owner::processCoreServices(),
            [&runtime](std::function<void()> task) {
              return runtime.blocking().post(std::move(task));
            },
            [] { return pipe_probe::runPipeProbe(pipe_probe::processPipeProbeDeps()); },
            hub::helperBootEpoch,
            [&runtime](std::function<void()> work) {
              boost::asio::post(runtime.io(), std::move(work));
            },
            // A v1 request that cannot be queued drops its responder, which answers 500.
            [&runtime](std::function<void()> work) {
              (void)runtime.v1Work().post(std::move(work));
            },
        };
        auto handler = hub::productRequestHandler(routes, config::kPort);
        if (!handler) return handler.error();
        const hub::ControlServerDeps served{
            sink,
            config::kPort,
            std::move(handler).value(),
            [&runtime, &helperLog] {
              startStartupPipeProbe(runtime, helperLog, pipe_probe::processPipeProbeDeps());
            },
            [&runtime] { watchdog::startServiceWatchdog(runtime.io()); },
            [&serviceLog](std::string_view line) { serviceLog.write(line); },
        };
        const hub::ServerThreads threads{runtime.io(),
                                         [&runtime] { return runtime.connectionExecutor(); }};
        const hub::ServerLifetime lifetime{
            reportRunning,
            [shutdown](std::function<void()> stop) { shutdown.onFired(std::move(stop)); },
            reportStopping};
        return hub::runControlServer(served, threads, lifetime);
      },
      [] { return watchdog::runServiceShutdownCleanup(); },
      [](int code) { platform::exitProcessNow(code); },
      [] { return platform::raiseDescriptorLimit(); },
  };
}

}  // namespace tavrune::service
