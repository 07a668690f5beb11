#pragma once
// The process's logging facilities, built once on the real platform.
//
// These are the process-wide log records: the log file state, the recent-log ring and the
// outbound mirror. They are created on first use (on the system clock, the local file system,
// the process environment and the system's threads, in {ProgramData}\{data dir}) and never torn
// down, so that detached log threads may use them until the process ends.
//
// Thread safety: `processLogging` may be called from any thread; every call gives the same
// instances.

#include "logging/helper_log.h"
#include "logging/log_ring.h"
#include "logging/log_sink.h"
#include "logging/outbound_mirror.h"
#include "logging/service_log.h"
#include "logging/watchdog_log.h"

namespace tavrune::logging {

struct Logging {
  HelperLog& helperLog;
  LogSink& sink;
  ServiceLogWriter& serviceLog;
  WatchdogLog& watchdogLog;
};

[[nodiscard]] Logging processLogging();

}  // namespace tavrune::logging
