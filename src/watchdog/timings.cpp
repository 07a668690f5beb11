/*
 * Takes the default timings and shortens the schedule by the scale fixed at compile time; at scale
 * 60 the 60 s start-up delay becomes 1 s.
 */
#include "watchdog/timings.h"

#ifndef TAVRUNE_WATCHDOG_TIME_SCALE
#define TAVRUNE_WATCHDOG_TIME_SCALE 1
#endif

namespace tavrune::watchdog {

// Zero would divide by zero, and a negative scale would give negative waits.
static_assert(TAVRUNE_WATCHDOG_TIME_SCALE >= 1, "the watchdog's time scale divides its timings");

WatchdogTimings serviceTimings() {
  constexpr long long kScale = TAVRUNE_WATCHDOG_TIME_SCALE;
  WatchdogTimings timings;
  timings.startupDelay /= kScale;
  timings.periodicPause /= kScale;
  timings.confirmationWait /= kScale;
  timings.confirmationDistance /= kScale;
  timings.maxObservationAge /= kScale;
  return timings;
}

}  // namespace tavrune::watchdog
