#include "logging/logging.h"

#include <memory>
#include <string>

#include "build_config.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace tavrune::logging {
namespace {

// The process-wide log records, wired to the real platform.
struct ProcessLogs {
  ProcessLogs()
      : helperLog(platform::systemClock(), platform::localFileSystem(),
                  platform::processEnvironment(), std::string(config::kDataDirName)),
        mirror(helperLog, ring, platform::systemThreads()),
        sink(ring, mirror),
        serviceLog(helperLog, platform::systemThreads(), platform::systemClock()),
        watchdogLog(helperLog) {}

  HelperLog helperLog;
  LogRing ring;
  OutboundMirror mirror;
  LogSink sink;
  ServiceLogWriter serviceLog;
  WatchdogLog watchdogLog;
};

}  // namespace

Logging processLogging() {
  // Leaked on purpose: detached threads ("ipc-out-mirror", "scm-log") use these until the
  // process ends, so no destructor may run at exit.
  static ProcessLogs* const logs = std::make_unique<ProcessLogs>().release();
  return Logging{logs->helperLog, logs->sink, logs->serviceLog, logs->watchdogLog};
}

}  // namespace tavrune::logging
