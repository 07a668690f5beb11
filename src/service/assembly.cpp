#include "service/assembly.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>

#include "build_config.h"
#include "logging/line_cut.h"
#include "platform/descriptor_limit.h"
#include "platform/no_destructor.h"
#include "platform/process_info.h"
#include "platform/standard_error.h"
#include "service/hub/control_server.h"
#include "service/hub/logs_route.h"
#include "service/hub/owner_routes.h"
#include "service/hub/ping_route.h"
#include "service/hub/pipe_probe_route.h"
#include "service/hub/requester_peer.h"

namespace tavrune::service {

ProcessParts::ProcessParts(const platform::System& services, std::string admitted)
    : system(services),
      helperLog(system.clock, system.files, system.environment, std::string(config::kDataDirName)),
      mirror(helperLog, ring, system.threads),
      sink(ring, mirror),
      serviceLog(helperLog, system.threads, system.clock),
      watchdogLog(helperLog),
      admittedDigest(std::move(admitted)),
      digests(system.files, system.threads, system.clock, admittedDigest),
      coreServices{
          .processes = system.processes,
          .clock = system.clock,
          .threads = system.threads,
          .log = [this](std::string_view line) { sink.write(line); },
          .digests = digests,
          .admittedDigest = admittedDigest,
      },
      coreSlot(coreServices),
      v1(coreSlot, coreServices),
      bootEpoch(system.clock, [pid = system.processId] { return pid; }),
      pipeProbe{
          .state = pipeProbeState,
          .pipes = system.pipes,
          .clock = system.clock,
          .threads = system.threads,
          .processId = system.processId,
      },
      watchdogTimings(watchdog::serviceTimings()),
      portProbe(watchdogTimings.portProbeLimit),
      coreSlotProbe(coreSlot),
      sleeper(system.clock),
      watchdog(watchdog::WatchdogPlatform{
          .clock = system.clock,
          .env = system.environment,
          .files = system.sharedFiles,
          .console = system.consoleSession,
          .registry = system.userRegistry,
          .internet = system.internetOptions,
          .portProbe = portProbe,
          .coreSlot = coreSlotProbe,
          .sleeper = sleeper,
          .log = [this](std::string_view line) { watchdogLog.write(line); },
          .dataDirName = std::string(config::kDataDirName),
          .timings = watchdogTimings,
      }) {}

ProcessParts& processParts() {
  // Built once and never destroyed: requests may still be served and detached threads still run
  // while the process ends, and the core in the slot is not ended at exit (its handles close with
  // the process), so no destructor of the parts may run then.
  static platform::NoDestructor<ProcessParts> parts(platform::realSystem());
  return *parts;
}

RouteRunners runnersOn(ServiceRuntime& runtime) {
  return RouteRunners{
      .postBlocking =
          [&runtime](std::function<void()> task) {
            return runtime.blocking().post(std::move(task));
          },
      .onWorkers =
          [&runtime](std::function<void()> work) {
            boost::asio::post(runtime.io(), std::move(work));
          },
      // A v1 request that cannot be queued drops its responder, which answers 500.
      .onV1Threads =
          [&runtime](std::function<void()> work) { (void)runtime.v1Work().post(std::move(work)); },
      .onV1StopThreads =
          [&runtime](std::function<void()> work) { (void)runtime.v1Stops().post(std::move(work)); },
  };
}

Result<hub::RequestHandler> requestHandlerFor(ProcessParts& parts, const RouteRunners& runners) {
  const auto here = [](std::function<void()> work) { work(); };
  const hub::RunElsewhere onV1Threads = runners.onV1Threads ? runners.onV1Threads : here;
  const hub::RunElsewhere onV1StopThreads =
      runners.onV1StopThreads ? runners.onV1StopThreads : here;
  const std::function<std::uint64_t()> bootEpoch = [&parts] { return parts.bootEpoch.value(); };
  const hub::OwnerRouteDeps owners{
      .slot = parts.coreSlot,
      .services = parts.coreServices,
      .post = runners.postBlocking,
      .helperBootEpoch = bootEpoch,
      .peers = parts.system.connectionPeers,
      .unknownPeer = hub::buildUnknownPeer(),
  };
  hub::ControlHandlers handlers{
      .ping = hub::makePingHandler(parts.admittedDigest, bootEpoch),
      .start =
          [&v1 = parts.v1, onV1Threads](hub::StartParams params, hub::Respond respond) {
            onV1Threads([&v1, params = std::move(params), respond = std::move(respond)] {
              respond(v1.start(params));
            });
          },
      .stop =
          [&v1 = parts.v1, onV1StopThreads](hub::Respond respond) {
            onV1StopThreads([&v1, respond = std::move(respond)] { respond(v1.stop()); });
          },
      .logs = hub::makeLogsHandler(
          [&sink = parts.sink](std::string_view separator) { return sink.joined(separator); }),
      .pipeProbe = hub::makePipeProbeHandler(
          runners.postBlocking, [&parts] { return pipe_probe::runPipeProbe(parts.pipeProbe); }),
      .ownerStart = hub::ownerStartHandler(owners),
      .ownerStop = hub::ownerStopHandler(owners),
  };
  return hub::controlRequestHandler(std::move(handlers), config::kPort, runners.onWorkers);
}

Status serveControlApi(ProcessParts& parts, ServiceRuntime& runtime, ShutdownReceiver shutdown,
                       const std::function<Status()>& reportRunning,
                       const std::function<void()>& reportStopping) {
  auto handler = requestHandlerFor(parts, runnersOn(runtime));
  if (!handler) return handler.error();

  parts.sink.write("[helper] startup marker ZQ_HELPER_PORT=" + std::string(config::kPortText));

  // The start-up pipe probe, detached on the blocking pool; told in helper.log only.
  const Status probing = runtime.blocking().post(
      [&parts] { pipe_probe::runStartupPipeProbe(parts.helperLog, parts.pipeProbe); });
  if (!probing) {
    parts.helperLog.append(
        logging::cutLine("[startup-pipe-probe] not started: " + probing.error().fullText()));
  }

  // The proxy watchdog, detached on the runtime's workers.
  watchdog::startWatchdogLoop(parts.watchdog.watchdog(), runtime.io());

  // Bind, RUNNING, serve until the stop, drain.
  return hub::runControlServer(
      hub::ControlServerDeps{
          .port = config::kPort,
          .handleRequest = std::move(handler).value(),
          .serviceLog = [&parts](std::string_view line) { parts.serviceLog.write(line); },
      },
      hub::ServerThreads{
          .acceptor = runtime.io(),
          .connectionLoop = [&runtime] { return runtime.connectionExecutor(); },
      },
      hub::ServerLifetime{
          .reportRunning = reportRunning,
          .onShutdown =
              [shutdown](std::function<void()> stop) { shutdown.onFired(std::move(stop)); },
          .reportStopping = reportStopping,
      });
}

ServiceHostDeps productHostDeps(platform::ServiceControl& scm, ProcessParts& parts) {
  return ServiceHostDeps{
      .scm = scm,
      .serviceLog = [&parts](std::string_view line) { parts.serviceLog.write(line); },
      .standardError = [](std::string_view text) { (void)platform::writeStandardError(text); },
      .makeRuntime = [&parts] { return ServiceRuntime::create(parts.system.threads); },
      .runControlServer =
          [&parts](ServiceRuntime& runtime, ShutdownReceiver shutdown,
                   const std::function<Status()>& reportRunning,
                   const std::function<void()>& reportStopping) {
            return serveControlApi(parts, runtime, std::move(shutdown), reportRunning,
                                   reportStopping);
          },
      .shutdownProxyCleanup =
          [&parts] { return watchdog::runShutdownCleanupOnOwnRuntime(parts.watchdog.watchdog()); },
      .exitProcess = [](int code) { platform::exitProcessNow(code); },
      .raiseDescriptorLimit = [] { return platform::raiseDescriptorLimit(); },
  };
}

}  // namespace tavrune::service
