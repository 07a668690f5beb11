#include "service/owner/core_slot.h"

#include <utility>

#include "service/owner/child_termination.h"
#include "service/owner/stderr_mirror.h"

namespace tavrune::owner {

CoreSlot::Hold CoreSlot::lock() {
  return Hold(*this);
}

std::optional<std::uint32_t> CoreSlot::Hold::childPid() const {
  if (!slot_.child_) return std::nullopt;
  return slot_.child_->pid();
}

SlotSnapshot CoreSlot::Hold::snapshotFor(std::uint32_t requesterPid,
                                         std::uint64_t requesterStartTime) {
  SlotSnapshot snapshot;
  snapshot.owner = slot_.owner_;
  if (const auto state = tryWaitChild()) {
    snapshot.childAlive = !(*state && std::holds_alternative<platform::ProcessExited>(**state));
  }
  snapshot.ownerLiveness = ownerLiveness();
  snapshot.requesterHistory = slot_.history_.entryFor(requesterPid, requesterStartTime);
  return snapshot;
}

SlotView CoreSlot::Hold::viewForLog() const {
  if (const auto& owner = slot_.owner_) {
    return OwnedSlotView{owner->core.pid, owner->core.startTime, owner->generation,
                         owner->ownerPid, owner->ownerStartTime, sessionPrefix(owner->sessionId)};
  }
  if (const auto pid = childPid()) return OwnerlessChildView{*pid};
  return EmptySlotView{};
}

std::optional<ProcessLiveness> CoreSlot::Hold::ownerLiveness() {
  if (!slot_.owner_) return std::nullopt;
  return processLiveness(slot_.services_.processes, slot_.owner_->ownerPid,
                         slot_.owner_->ownerStartTime);
}

std::optional<Result<platform::ProcessState>> CoreSlot::Hold::tryWaitChild() {
  if (!slot_.child_) return std::nullopt;
  return tryWait(*slot_.child_);
}

void CoreSlot::Hold::recordGeneration(std::uint32_t ownerPid, std::uint64_t ownerStartTime,
                                      std::uint64_t generation, GenerationMark mark) {
  slot_.history_.record(slot_.services_.processes, ownerPid, ownerStartTime, generation, mark);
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
  slot_.child_.reset();
  killAndReap(std::move(child));
}

void CoreSlot::Hold::installChild(CoreChild child) {
  slot_.child_ = std::move(child);
}

void CoreSlot::Hold::startChildStderrMirror() {
  if (!slot_.child_) return;
  startStderrMirror(slot_.services_.threads, slot_.services_.log, *slot_.child_);
}

void CoreSlot::Hold::setOwner(SlotOwner owner) {
  slot_.owner_ = std::move(owner);
}

void CoreSlot::Hold::clearOwner() {
  slot_.owner_.reset();
}

}  // namespace tavrune::owner
