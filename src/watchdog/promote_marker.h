#pragma once
// `promoteMarker(sid)`: turns the marker file into the user's observation while the user's GUI
// client is seen alive.
//
// Reads proxy_owner.json (MarkerFiles::readMarker) and parses it (parseRawMarker); any failure
// returns silently. Then, by "schema_version": missing, or neither 1 nor 2, returns silently; 1
// writes "marker schema v1 (legacy) for user {sid} — not promoted to observation; awaiting v2 GUI
// rewrite" (an em dash, U+2014) and returns. Schema 2 is promoted only when "host", "port" (1 to
// 65535), "proxy_server" and "set_at" (accepted by parseSetAt) are present, the set_at lies at
// most 604,800,000 ms (7 days) before the system clock (a future one is accepted) and the host is
// a loopback host; otherwise it returns silently. A promotion writes "observed alive: sid={sid}
// pid={pid} proxy={proxy_server}" (pid "?" when the marker has none) and then inserts or replaces
// the user's observation with observedAt = now on the monotonic clock.
//
// Thread safety: may be called from several threads at once (the loop's check and the PRESHUTDOWN
// cleanup); the table's lock is held only for the insertion.

#include <string>

#include "platform/clock.h"
#include "watchdog/log_line.h"
#include "watchdog/marker_files.h"
#include "watchdog/observations.h"

namespace tavrune::watchdog {

inline constexpr long long kMaxMarkerAgeMillis = 604'800'000;
inline constexpr long long kCurrentMarkerSchema = 2;
inline constexpr long long kLegacyMarkerSchema = 1;

class MarkerPromoter {
 public:
  // Everything given must outlive this object.
  MarkerPromoter(const platform::Clock& clock, MarkerFiles& markers, ObservationTable& table,
                 WatchdogLine log);

  void promoteMarker(const std::string& sid);

 private:
  const platform::Clock& clock_;
  MarkerFiles& markers_;
  ObservationTable& table_;
  WatchdogLine log_;
};

}  // namespace tavrune::watchdog
