#pragma once
// Puts the service together on the real platform. This is the one place where the process's
// objects are made: `ProcessParts` lists every one of them, and everything else gets the parts
// it works on handed down by reference.
//
// `processParts()` builds the parts on its first call, on the system's clock, files, environment,
// processes, pipes and threads, and never destroys them: detached threads ("ipc-out-mirror",
// "scm-log", "w4b-hash", the core's standard-error mirror, the pipe probe's workers) and requests
// still being served may use them until the process ends. Members are declared in the order they
// are built: the log first, then what writes to it.
//
// `productHostDeps(scm, parts)` is the lifecycle host over those parts: its logging, runtime,
// control server, route table and PRESHUTDOWN cleanup. The two process entries (Windows and
// Linux) differ only in the ServiceControl they hand in and in how they end the process.
//
// Thread safety: `processParts` may be called from any thread; every call gives the same parts.
// Each part documents its own rules; the watchdog's loop and its shutdown cleanup may run at the
// same time on different threads (watchdog/assembled_watchdog.h).

#include "logging/helper_log.h"
#include "logging/log_ring.h"
#include "logging/log_sink.h"
#include "logging/outbound_mirror.h"
#include "logging/service_log.h"
#include "logging/watchdog_log.h"
#include "pipe_probe/pipe_probe.h"
#include "platform/service_control.h"
#include "service/hub/boot_epoch.h"
#include "service/hub/v1_routes.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"
#include "service/owner/digest.h"
#include "service/windows/service_host.h"
#include "watchdog/assembled_watchdog.h"
#include "watchdog/port_probe.h"
#include "watchdog/timings.h"
#include "watchdog/watchdog.h"

namespace tavrune::service {

struct ProcessParts {
  ProcessParts();
  ProcessParts(const ProcessParts&) = delete;
  ProcessParts& operator=(const ProcessParts&) = delete;

  // The log records: helper.log, the recent-log ring that /logs serves, the outbound mirror, and
  // the writers of the service's and the watchdog's lines.
  logging::HelperLog helperLog;
  logging::LogRing ring;
  logging::OutboundMirror mirror;
  logging::LogSink sink;
  logging::ServiceLogWriter serviceLog;
  logging::WatchdogLog watchdogLog;

  // The core: the digest service, the services the core's logic runs on, the core slot and the
  // v1 routes over it.
  owner::DigestService digests;
  owner::CoreServices coreServices;
  owner::CoreSlot coreSlot;
  hub::V1Routes v1;
  // This run's helper boot epoch, computed on its first use.
  hub::BootEpoch bootEpoch;

  // The pipe probe: its guard and counter, and what every probe runs on.
  pipe_probe::PipeProbeState pipeProbeState;
  pipe_probe::PipeProbeDeps pipeProbe;

  // The watchdog: its schedule, the port test, its view of the core slot, its sleeper, and the
  // watchdog wired from them, shared by its loop and the PRESHUTDOWN cleanup.
  watchdog::WatchdogTimings watchdogTimings;
  watchdog::TcpPortTest portTest;
  watchdog::ServiceCoreSlotProbe coreSlotProbe;
  watchdog::TimerSleeper sleeper;
  watchdog::AssembledWatchdog watchdog;
};

[[nodiscard]] ProcessParts& processParts();

[[nodiscard]] ServiceHostDeps productHostDeps(platform::ServiceControl& scm, ProcessParts& parts);

}  // namespace tavrune::service
