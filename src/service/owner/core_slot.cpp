#include "service/owner/core_slot.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/utf8.h"

namespace tavrune::owner {

// --- The slot view ---

namespace {

using nlohmann::json;

// nlohmann's default object sorts its keys, so "state" is written after "childPid" although it is
// set first.
json stateOnly(std::string_view state) {
  json out = json::object();
  out["state"] = state;
  return out;
}

// One overload for each alternative of SlotView; std::visit does not compile if a new alternative
// is added without one here.
struct ViewJson {
  json operator()(const EmptySlotView&) const { return stateOnly("empty"); }
  json operator()(const NotExaminedView&) const { return stateOnly("notExamined"); }
  json operator()(const OwnerlessChildView& v) const {
    json out = stateOnly("ownerlessChild");
    out["childPid"] = v.childPid;
    return out;
  }
  json operator()(const OwnedSlotView& v) const {
    json out = stateOnly("owned");
    out["corePid"] = v.corePid;
    out["coreStartTime"] = v.coreStartTime;
    out["generation"] = v.generation;
    out["ownerPid"] = v.ownerPid;
    out["ownerStartTime"] = v.ownerStartTime;
    out["sessionPrefix"] = v.sessionPrefix;
    return out;
  }
};

}  // namespace

std::string sessionPrefix(std::string_view sessionId) {
  return std::string(platform::firstCodePoints(sessionId, kSessionPrefixCodePoints));
}

json slotViewJson(const SlotView& view) {
  return std::visit(ViewJson{}, view);
}

// --- The generation history ---

GenerationEntry GenerationHistory::entryFor(OwnerRef owner) const {
  // Uses find rather than operator[], so asking about an unknown process does not take up one of
  // the limited entries.
  const auto it = entries_.find(owner);
  return it == entries_.end() ? GenerationEntry{} : it->second;
}

bool GenerationHistory::contains(OwnerRef owner) const {
  return entries_.contains(owner);
}

void GenerationHistory::makeRoom(platform::ProcessServices& processes) {
  std::erase_if(entries_, [&](const auto& entry) {
    return processLiveness(processes, entry.first) == ProcessLiveness::Gone;
  });
  // If 3 of 16 entries were Gone, 13 remain and nobody else is evicted. If none were, the entry
  // with the smallest start time goes, leaving 15 and room for one.
  if (entries_.size() < kCapacity) return;
  // The first of equal start times in the map's order is the one with the smallest pid.
  const auto oldest = std::min_element(
      entries_.begin(), entries_.end(),
      [](const auto& a, const auto& b) { return a.first.startTime < b.first.startTime; });
  entries_.erase(oldest);
}

void GenerationHistory::record(platform::ProcessServices& processes, OwnerRef owner,
                               std::uint64_t generation, GenerationMark mark) {
  auto it = entries_.find(owner);
  if (it == entries_.end()) {
    // Room is made before the insertion, so the new entry cannot be the one evicted. An evicted
    // process reads as two zeros again.
    if (entries_.size() >= kCapacity) makeRoom(processes);
    it = entries_.emplace(owner, GenerationEntry{}).first;
  }
  GenerationEntry& entry = it->second;
  // Older generations never lower the marks: from seen 7 and retired 4, recording 5 as Retired
  // gives 7 and 5, and then 3 as Seen changes nothing. Retiring raises both, so maxRetired never
  // exceeds maxSeen.
  entry.maxSeen = std::max(entry.maxSeen, generation);
  if (mark == GenerationMark::Retired) entry.maxRetired = std::max(entry.maxRetired, generation);
}

// --- The slot ---

CoreSlot::Hold CoreSlot::lock() {
  // A Hold can be neither copied nor moved, so it has to be built directly in the return
  // statement. The mutex is not recursive: a thread must not call this while it already has a
  // Hold.
  return Hold(*this);
}

std::optional<std::uint32_t> CoreSlot::Hold::childPid() const {
  if (!slot_.child_) return std::nullopt;
  return slot_.child_->pid();
}

SlotSnapshot CoreSlot::Hold::snapshotFor(OwnerRef requester) {
  SlotSnapshot snapshot;
  snapshot.owner = slot_.owner_;
  snapshot.childAlive = childAlive();
  snapshot.ownerLiveness = ownerLiveness();
  snapshot.requesterHistory = slot_.history_.entryFor(requester);
  return snapshot;
}

SlotView CoreSlot::Hold::viewForLog() const {
  // The owner takes precedence, so the slot shows as owned even when no child is held.
  if (const auto& owner = slot_.owner_) {
    return OwnedSlotView{owner->core.pid,          owner->core.startTime,
                         owner->generation,        owner->process.pid,
                         owner->process.startTime, sessionPrefix(owner->sessionId)};
  }
  if (const auto pid = childPid()) return OwnerlessChildView{*pid};
  return EmptySlotView{};
}

std::optional<ProcessLiveness> CoreSlot::Hold::ownerLiveness() {
  if (!slot_.owner_) return std::nullopt;
  return processLiveness(slot_.services_.processes, slot_.owner_->process);
}

bool CoreSlot::Hold::childAlive() {
  const auto state = tryWaitChild();
  // No child gives false. The inner test of *state keeps a failed poll from being dereferenced and
  // makes it count as alive.
  return state && !(*state && std::holds_alternative<platform::ProcessExited>(**state));
}

std::optional<Result<platform::ProcessState>> CoreSlot::Hold::tryWaitChild() {
  if (!slot_.child_) return std::nullopt;
  return tryWait(*slot_.child_);
}

void CoreSlot::Hold::recordGeneration(OwnerRef owner, std::uint64_t generation,
                                      GenerationMark mark) {
  slot_.history_.record(slot_.services_.processes, owner, generation, mark);
}

std::optional<TerminationRecord> CoreSlot::Hold::takeChildAndConfirm(
    std::chrono::nanoseconds budget) {
  if (!slot_.child_) return std::nullopt;
  // The child stays in place while it is being ended: if that is interrupted, the slot still
  // holds it.
  TerminationRecord record = killAndConfirm(slot_.services_.clock, *slot_.child_, budget);
  if (record.exitConfirmed()) slot_.child_.reset();
  return record;
}

void CoreSlot::Hold::reapChild() {
  if (!slot_.child_) return;
  CoreChild child = std::move(*slot_.child_);
  // Moving from the optional leaves it engaged with a CoreChild whose process is null, so without
  // this reset hasChild would stay true and childPid would dereference null.
  slot_.child_.reset();
  killAndReap(std::move(child));
}

void CoreSlot::Hold::installChild(CoreChild child) {
  slot_.child_ = std::move(child);
}

void CoreSlot::Hold::setOwner(SlotOwner owner) {
  slot_.owner_ = std::move(owner);
}

void CoreSlot::Hold::clearOwner() {
  // The history is left alone, so generations recorded for this owner still count afterwards.
  slot_.owner_.reset();
}

}  // namespace tavrune::owner
