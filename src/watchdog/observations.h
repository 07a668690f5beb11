#pragma once
// What the watchdog remembers between checks: the observation table and the pending residue slot.
//
// The observation table maps a user's SID text to the `Observation` of that user's live GUI
// client, taken from the marker file when the client was last seen alive (promoteMarker). The
// pending residue slot holds at most one suspicion for the whole machine: a user, the ProxyServer
// text found, and since when.
//
// Both live in memory for the life of the process and start empty. Each has a mutex of its own,
// held only for one lookup or update; no operation holds both (`forgetObservation` takes them one
// after the other), and no lock is held while the caller waits for anything.
//
// - `forgetObservation(sid)`: drops the user's observation, then empties the pending slot if it
//   holds a record of that very SID.
// - `dropObservation(sid)`: drops the user's observation only.
// - `PendingResidueSlot::confirmOrReplace(candidate, distance)`: when the slot holds a record with
//   the candidate's SID and ProxyServer text (exact comparison) and the candidate's since lies at
//   least `distance` after the record's, empties the slot and answers true (confirmed). Otherwise
//   puts the candidate in place of whatever was there and answers false.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace tavrune::watchdog {

struct Observation {
  std::optional<std::int64_t> pid;
  std::string proxyServer;
  std::string host;
  std::uint16_t port = 0;
  platform::MonotonicTime observedAt;
  friend bool operator==(const Observation&, const Observation&) = default;
};

struct PendingResidue {
  std::string sid;
  std::string proxyServer;
  platform::MonotonicTime since;
  friend bool operator==(const PendingResidue&, const PendingResidue&) = default;
};

class ObservationTable {
 public:
  // A copy of the user's entry, taken under the lock.
  [[nodiscard]] std::optional<Observation> lookup(const std::string& sid) const;
  void insertOrReplace(const std::string& sid, Observation observation);
  void remove(const std::string& sid);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Observation, std::less<>> entries_;  // under mutex_
};

class PendingResidueSlot {
 public:
  [[nodiscard]] bool confirmOrReplace(PendingResidue candidate, std::chrono::nanoseconds distance);
  void emptyIfSid(const std::string& sid);
  void empty();
  [[nodiscard]] std::optional<PendingResidue> peek() const;

 private:
  mutable std::mutex mutex_;
  std::optional<PendingResidue> record_;  // under mutex_
};

struct WatchdogMemory {
  ObservationTable observations;
  PendingResidueSlot pending;
};

void forgetObservation(WatchdogMemory& memory, const std::string& sid);
void dropObservation(WatchdogMemory& memory, const std::string& sid);

}  // namespace tavrune::watchdog
