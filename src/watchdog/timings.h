#pragma once
// The watchdog's timing constants.
//
// A default-constructed `WatchdogTimings` holds the product values: the Startup check 60 s after
// the loop starts, a 30 s pause after each step before the next Periodic check, a 30 s
// confirmation wait, at least 30 s between a suspicion and its confirmation, observations stale
// after 300 s, the port probe limited to 100 ms and the shutdown cleanup to 5 s.
//
// `serviceTimings()` is what the service runs with. A test build for the Wine suite may be
// configured with TAVRUNE_WATCHDOG_TIME_SCALE=N (N > 1) so that the schedule runs N times faster:
// the start-up delay, the pause, the confirmation wait and distance and the observation age limit
// are divided by N. The port probe limit, the shutdown limit and the texts of the log lines stay as
// they are. The default, 1, keeps every value as above.

#include <chrono>

namespace tavrune::watchdog {

struct WatchdogTimings {
  std::chrono::nanoseconds startupDelay = std::chrono::seconds(60);
  std::chrono::nanoseconds periodicPause = std::chrono::seconds(30);
  std::chrono::nanoseconds confirmationWait = std::chrono::seconds(30);
  std::chrono::nanoseconds confirmationDistance = std::chrono::seconds(30);
  std::chrono::nanoseconds maxObservationAge = std::chrono::seconds(300);
  std::chrono::milliseconds portProbeLimit{100};
  std::chrono::nanoseconds shutdownLimit = std::chrono::seconds(5);
};

// The product timings, divided by the build's time scale.
[[nodiscard]] WatchdogTimings serviceTimings();

}  // namespace tavrune::watchdog
