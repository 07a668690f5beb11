/*
 * Holds the watchdog's memory between checks: observations per user and a single suspicion that a
 * later check may confirm. Callers get copies made under the lock, so they never hold a reference
 * into the shared data.
 */
#include "watchdog/observations.h"

#include <utility>

namespace tavrune::watchdog {

std::optional<Observation> ObservationTable::lookup(const std::string& sid) const {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(sid);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ObservationTable::insertOrReplace(const std::string& sid, Observation observation) {
  const std::lock_guard lock(mutex_);
  entries_.insert_or_assign(sid, std::move(observation));
}

void ObservationTable::remove(const std::string& sid) {
  const std::lock_guard lock(mutex_);
  entries_.erase(sid);
}

bool PendingResidueSlot::confirmOrReplace(PendingResidue candidate,
                                          std::chrono::nanoseconds distance) {
  const std::lock_guard lock(mutex_);
  if (record_ && record_->sid == candidate.sid && record_->proxyServer == candidate.proxyServer &&
      candidate.since - record_->since >= distance) {
    // Confirming uses up the record; the next suspicion starts from an empty slot.
    record_.reset();
    return true;
  }
  // A match that comes too early also restarts the wait. With a distance of 30 s, candidates at 0,
  // 20 and 50 s confirm at 50, measured from 20.
  record_ = std::move(candidate);
  return false;
}

void PendingResidueSlot::emptyIfSid(const std::string& sid) {
  const std::lock_guard lock(mutex_);
  if (record_ && record_->sid == sid) record_.reset();
}

void PendingResidueSlot::empty() {
  const std::lock_guard lock(mutex_);
  record_.reset();
}

std::optional<PendingResidue> PendingResidueSlot::peek() const {
  const std::lock_guard lock(mutex_);
  return record_;
}

void forgetObservation(WatchdogMemory& memory, const std::string& sid) {
  // The two steps are not atomic together: another thread may find the observation gone while the
  // pending record still stands.
  dropObservation(memory, sid);
  memory.pending.emptyIfSid(sid);
}

void dropObservation(WatchdogMemory& memory, const std::string& sid) {
  memory.observations.remove(sid);
}

}  // namespace tavrune::watchdog
