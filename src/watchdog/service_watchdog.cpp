/*
 * Builds one process-wide set of real-platform parts and runs the watchdog over it in two ways.
 * The loop goes onto the caller's io_context, while the shutdown cleanup blocks on a runtime of
 * its own. Both reach the same parts through one accessor, so whichever comes first builds them.
 */
#include "watchdog/service_watchdog.h"

#include <memory>
#include <string>

#include "build_config.h"
#include "logging/logging.h"
#include "service/owner/core_slot.h"
#include "watchdog/assembled_watchdog.h"

namespace tavrune::watchdog {
namespace {

struct ServiceParts {
  ServiceParts()
      : portTest(timings.portTestLimit),
        coreSlot(owner::processCoreSlot()),
        sleeper(platform::systemClock()),
        assembled(WatchdogPlatform{
            platform::systemClock(),
            platform::processEnvironment(),
            platform::systemSharedFiles(),
            platform::systemConsoleSession(),
            platform::systemUserRegistry(),
            platform::systemInternetOptions(),
            portTest,
            coreSlot,
            sleeper,
            [](std::string_view line) { logging::processLogging().watchdogLog.write(line); },
            std::string(config::kDataDirName),
            timings,
        }) {}

  // Members are initialized in this order, not in that of the initializer list: `portTest` reads
  // `timings`, and `assembled` is handed all four others, so it must stay last.
  const WatchdogTimings timings = serviceTimings();
  TcpPortTest portTest;
  ServiceCoreSlotProbe coreSlot;
  TimerSleeper sleeper;
  AssembledWatchdog assembled;
};

ServiceParts& serviceParts() {
  // Never destroyed: the detached loop may run until the process ends.
  static ServiceParts* const parts = std::make_unique<ServiceParts>().release();
  return *parts;
}

}  // namespace

void startServiceWatchdog(boost::asio::io_context& io) {
  startWatchdogLoop(serviceParts().assembled.watchdog(), io);
}

bool runServiceShutdownCleanup() {
  return runShutdownCleanupOnOwnRuntime(serviceParts().assembled.watchdog());
}

}  // namespace tavrune::watchdog
