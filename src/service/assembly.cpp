#include "service/assembly.h"

#include <functional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "build_config.h"
#include "platform/clock.h"
#include "platform/console_session.h"
#include "platform/descriptor_limit.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/internet_options.h"
#include "platform/no_destructor.h"
#include "platform/pipes.h"
#include "platform/process_info.h"
#include "platform/processes.h"
#include "platform/shared_files.h"
#include "platform/standard_error.h"
#include "platform/threads.h"
#include "platform/user_registry.h"
#include "service/hub/control_server.h"
#include "service/hub/routes.h"
#include "service/owner/admitted_digest.h"
#include "service/startup_pipe_probe.h"

namespace tavrune::service {

ProcessParts::ProcessParts()
    : helperLog(platform::systemClock(), platform::localFileSystem(),
                platform::processEnvironment(), std::string(config::kDataDirName)),
      mirror(helperLog, ring, platform::systemThreads()),
      sink(ring, mirror),
      serviceLog(helperLog, platform::systemThreads(), platform::systemClock()),
      watchdogLog(helperLog),
      digests(platform::localFileSystem(), platform::systemThreads(), platform::systemClock(),
              std::string(owner::admittedDigest())),
      coreServices{
          .processes = platform::systemProcesses(),
          .clock = platform::systemClock(),
          .threads = platform::systemThreads(),
          .log = [this](std::string_view line) { sink.write(line); },
          .digests = digests,
          .admittedDigest = owner::admittedDigest(),
      },
      coreSlot(coreServices),
      v1(coreSlot, coreServices),
      bootEpoch(platform::systemClock(), platform::currentProcessId),
      pipeProbe{pipeProbeState, platform::systemPipes(), platform::systemClock(),
                platform::systemThreads(), platform::currentProcessId()},
      watchdogTimings(watchdog::serviceTimings()),
      portTest(watchdogTimings.portTestLimit),
      coreSlotProbe(coreSlot),
      sleeper(platform::systemClock()),
      watchdog(watchdog::WatchdogPlatform{
          platform::systemClock(),
          platform::processEnvironment(),
          platform::systemSharedFiles(),
          platform::systemConsoleSession(),
          platform::systemUserRegistry(),
          platform::systemInternetOptions(),
          portTest,
          coreSlotProbe,
          sleeper,
          [this](std::string_view line) { watchdogLog.write(line); },
          std::string(config::kDataDirName),
          watchdogTimings,
      }) {}

ProcessParts& processParts() {
  // Built once and never destroyed: requests may still be served and detached threads still run
  // while the process ends, and the core in the slot is not ended at exit (its handles close with
  // the process), so no destructor of the parts may run then.
  static platform::NoDestructor<ProcessParts> parts;
  return *parts;
}

ServiceHostDeps productHostDeps(platform::ServiceControl& scm, ProcessParts& parts) {
  return ServiceHostDeps{
      scm,
      [&parts](std::string_view line) { parts.serviceLog.write(line); },
      [](std::string_view text) { (void)platform::writeStandardError(text); },
      [] { return ServiceRuntime::create(); },
      [&parts](ServiceRuntime& runtime, ShutdownReceiver shutdown,
               const std::function<Status()>& reportRunning,
               const std::function<void()>& reportStopping) -> Status {
        const hub::ProductRouteDeps routes{
            parts.sink,
            parts.v1,
            parts.coreSlot,
            parts.coreServices,
            [&runtime](std::function<void()> task) {
              return runtime.blocking().post(std::move(task));
            },
            [&parts] { return pipe_probe::runPipeProbe(parts.pipeProbe); },
            [&parts] { return parts.bootEpoch.value(); },
            [&runtime](std::function<void()> work) {
              boost::asio::post(runtime.io(), std::move(work));
            },
            // A v1 request that cannot be queued drops its responder, which answers 500.
            [&runtime](std::function<void()> work) {
              (void)runtime.v1Work().post(std::move(work));
            },
            [&runtime](std::function<void()> work) {
              (void)runtime.v1Stops().post(std::move(work));
            },
        };
        auto handler = hub::productRequestHandler(routes, config::kPort);
        if (!handler) return handler.error();
        const hub::ControlServerDeps served{
            parts.sink,
            config::kPort,
            std::move(handler).value(),
            [&runtime, &parts] {
              startStartupPipeProbe(runtime, parts.helperLog, parts.pipeProbe);
            },
            [&runtime, &parts] {
              watchdog::startWatchdogLoop(parts.watchdog.watchdog(), runtime.io());
            },
            [&parts](std::string_view line) { parts.serviceLog.write(line); },
        };
        const hub::ServerThreads threads{runtime.io(),
                                         [&runtime] { return runtime.connectionExecutor(); }};
        const hub::ServerLifetime lifetime{
            reportRunning,
            [shutdown](std::function<void()> stop) { shutdown.onFired(std::move(stop)); },
            reportStopping};
        return hub::runControlServer(served, threads, lifetime);
      },
      [&parts] { return watchdog::runShutdownCleanupOnOwnRuntime(parts.watchdog.watchdog()); },
      [](int code) { platform::exitProcessNow(code); },
      [] { return platform::raiseDescriptorLimit(); },
  };
}

}  // namespace tavrune::service
