#pragma once
// The service's object graph and its start-up page.
//
// `ProcessParts` is every object of the process, built over one `platform::System` (the real one
// in the service, a fake one in the tests of the routes and in the fuzz targets, so that both run
// this wiring and not a copy of it). Members are declared in the order they are built: the log
// first, then what writes to it. The threads the process starts are listed in
// service/runtime.h.
//
// `requestHandlerFor(parts, runners)` is the product's request handler over the parts: the
// routes wired to the core slot, the log sink, the pipe probe and the boot epoch, their blocking
// work run where `runners` says. `serveControlApi` is the start-up, top to bottom: the handler,
// the marker line, the start-up pipe probe, the watchdog, then the bind, RUNNING, serving and the
// drain (hub/control_server.h). `productHostDeps(scm, parts)` is the lifecycle host over the
// parts; the two process entries (Windows and Linux) differ only in the ServiceControl they hand
// in and in how they end the process.
//
// Thread safety: `processParts()` may be called from any thread; every call gives the same parts,
// built on the first over `platform::realSystem()` and never destroyed: detached threads and
// requests still being served may use them until the process ends. Each part documents its own
// rules; the watchdog's loop and its shutdown cleanup may run at the same time on different
// threads (watchdog/assembled_watchdog.h).
//
// Misuse: the `System` and everything `runners` refers to must outlive the parts and the handler.
//
//   ProcessParts parts(fakeSystem);
//   auto handler = requestHandlerFor(parts, {.postBlocking = runHere});

#include <functional>
#include <string>

#include "logging/helper_log.h"
#include "logging/log_ring.h"
#include "logging/log_sink.h"
#include "logging/outbound_mirror.h"
#include "logging/service_log.h"
#include "logging/watchdog_log.h"
#include "pipe_probe/pipe_probe.h"
#include "platform/result.h"
#include "platform/service_control.h"
#include "platform/system.h"
#include "service/hub/blocking_task.h"
#include "service/hub/boot_epoch.h"
#include "service/hub/http_message.h"
#include "service/hub/routes.h"
#include "service/hub/v1_routes.h"
#include "service/owner/admitted_digest.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"
#include "service/owner/digest.h"
#include "service/runtime.h"
#include "service/windows/service_host.h"
#include "service/windows/shutdown_signal.h"
#include "watchdog/assembled_watchdog.h"
#include "watchdog/port_probe.h"
#include "watchdog/timings.h"
#include "watchdog/watchdog.h"

namespace tavrune::service {

struct ProcessParts {
  // `admitted`: the digest the core's logic admits (the service's own but in tests).
  explicit ProcessParts(const platform::System& services,
                        std::string admitted = std::string(owner::admittedDigest()));
  ProcessParts(const ProcessParts&) = delete;
  ProcessParts& operator=(const ProcessParts&) = delete;

  // The platform services every part runs on.
  const platform::System& system;

  // The log records: helper.log, the recent-log ring that /logs serves, the outbound mirror, and
  // the writers of the service's and the watchdog's lines.
  logging::HelperLog helperLog;
  logging::LogRing ring;
  logging::OutboundMirror mirror;
  logging::LogSink sink;
  logging::ServiceLogWriter serviceLog;
  logging::WatchdogLog watchdogLog;

  // The core: the digest it admits, the digest service, the services the core's logic runs on, the
  // core slot and the v1 routes over it.
  std::string admittedDigest;
  owner::DigestService digests;
  owner::CoreServices coreServices;
  owner::CoreSlot coreSlot;
  hub::V1Routes v1;
  // This run's helper boot epoch, computed on its first use.
  hub::BootEpoch bootEpoch;

  // The pipe probe: its guard and counter, and what every probe runs on.
  pipe_probe::PipeProbeState pipeProbeState;
  pipe_probe::PipeProbeDeps pipeProbe;

  // The watchdog: its schedule, the port probe, its view of the core slot, its sleeper, and the
  // watchdog wired from them, shared by its loop and the PRESHUTDOWN cleanup.
  watchdog::WatchdogTimings watchdogTimings;
  watchdog::TcpPortProbe portProbe;
  watchdog::ServiceCoreSlotProbe coreSlotProbe;
  watchdog::TimerSleeper sleeper;
  watchdog::AssembledWatchdog watchdog;
};

[[nodiscard]] ProcessParts& processParts();

// Where the product's routes run their work. `postBlocking` is required; a runner left empty runs
// its work on the thread that hands the request to the handler.
struct RouteRunners {
  // The pool for blocking work: the owner routes' decisions and the pipe probe; a task it cannot
  // queue is answered with its route's task failure.
  hub::PostBlocking postBlocking;
  // Where a large body is decoded (the runtime's workers: a connection loop must not be held up).
  hub::RunElsewhere onWorkers = {};
  // Where /start does its work, which may block for its digest's budget and without a bound for
  // an ended core (threads that serve nothing else).
  hub::RunElsewhere onV1Threads = {};
  // Where /stop does its work (threads that serve nothing else, not those of /start: no number
  // of /start requests hashing keeps a /stop waiting for a thread).
  hub::RunElsewhere onV1StopThreads = {};
};

// The runners of the service: the runtime's blocking pool, workers and v1 threads.
[[nodiscard]] RouteRunners runnersOn(ServiceRuntime& runtime);

// The service's request handler on `config::kPort`: /ping to the admitted digest and the boot
// epoch, /start and /stop to the core slot, /logs to the log sink, /owner-start and /owner-stop to
// the core slot as blocking tasks (hub/owner_routes.h), /pipe-probe to the pipe probe as a
// blocking task. The owner routes answer only requests whose connection comes from the process
// they name, as the system's connection peers tell (hub/requester_peer.h). Fails only when the
// route table cannot be built.
[[nodiscard]] Result<hub::RequestHandler> requestHandlerFor(ProcessParts& parts,
                                                            const RouteRunners& runners);

// The service from its start-up marker to the end of the drain; returns once drained, or the
// failure that stopped it before it served.
[[nodiscard]] Status serveControlApi(ProcessParts& parts, ServiceRuntime& runtime,
                                     ShutdownReceiver shutdown,
                                     const std::function<Status()>& reportRunning,
                                     const std::function<void()>& reportStopping);

[[nodiscard]] ServiceHostDeps productHostDeps(platform::ServiceControl& scm, ProcessParts& parts);

}  // namespace tavrune::service
