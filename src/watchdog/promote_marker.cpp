/*
 * Turns the marker file's text into an entry of the observation table, stopping at the first test
 * that fails. The marker's age is judged on the system clock, because set_at is a calendar time,
 * while the entry carries monotonic time, which clock adjustments do not move. A rejected marker
 * leaves an earlier observation of the user untouched.
 */
#include "watchdog/promote_marker.h"

#include <utility>

#include "watchdog/civil_time.h"
#include "watchdog/loopback.h"
#include "watchdog/raw_marker.h"

namespace tavrune::watchdog {
namespace {

// The system clock as milliseconds since 1970-01-01, 0 when it reads earlier.
WideInt unixMillis(platform::SystemTime t) {
  if (t.ticksSince1601 < platform::kUnixEpochAsFileTime) return 0;
  // A tick is 100 ns, so 10,000 make a millisecond: 25,000 ticks past the epoch give 2.
  return static_cast<WideInt>((t.ticksSince1601 - platform::kUnixEpochAsFileTime) / 10'000);
}

}  // namespace

MarkerPromoter::MarkerPromoter(const platform::Clock& clock, MarkerFiles& markers,
                               ObservationTable& table, WatchdogLine log)
    : clock_(clock), markers_(markers), table_(table), log_(std::move(log)) {}

void MarkerPromoter::promoteMarker(const std::string& sid) {
  const auto text = markers_.readMarker();
  if (!text) return;
  const auto marker = parseRawMarker(*text);
  if (!marker || !marker->schemaVersion) return;
  if (*marker->schemaVersion == kLegacyMarkerSchema) {
    log_("marker schema v1 (legacy) for user " + sid +
         " \u2014 not promoted to observation; awaiting v2 GUI rewrite");
    return;
  }
  if (*marker->schemaVersion != kCurrentMarkerSchema) return;
  // The range is tested on the 64-bit number because the cast below keeps 16 bits: 73616 would
  // otherwise be stored as port 8080.
  if (!marker->host || !marker->port || *marker->port < 1 || *marker->port > 65535 ||
      !marker->proxyServer || !marker->setAt) {
    return;
  }
  const auto setAt = parseSetAt(*marker->setAt);
  if (!setAt) return;
  // 128 bits hold any difference of these two, so nothing saturates.
  if (unixMillis(clock_.systemNow()) - *setAt > kMaxMarkerAgeMillis) return;
  if (!isLoopbackHost(*marker->host)) return;

  log_("observed alive: sid=" + sid + " pid=" + pidText(marker->pid) +
       " proxy=" + *marker->proxyServer);
  table_.insertOrReplace(
      sid, Observation{marker->pid, *marker->proxyServer, *marker->host,
                       static_cast<std::uint16_t>(*marker->port), clock_.monotonicNow()});
}

}  // namespace tavrune::watchdog
