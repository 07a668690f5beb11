#pragma once
// The core slot: the one record of the core the service runs, its owner and the generation
// history, all under one lock.
//
// Parts, guarded together by the slot's mutex:
//  - child: the `CoreChild` the service started and still holds (it may have ended by itself);
//  - owner: the `SlotOwner` that a successful owner-start recorded;
//  - history: the `GenerationHistory` of owner processes.
// Every operation is reached through a `CoreSlot::Hold`, the proof that the caller holds the lock:
// `lock()` blocks until the mutex is free and the Hold releases it when it goes out of scope. A
// caller does its whole decision under one Hold, for example (the v1 routes): read the owner,
// `ownerLiveness`, `tryWaitChild`, `reapChild`, `clearOwner`, `installChild`,
// `startChildStderrMirror`.
//
// A holder that fails part-way (an exception leaving its scope) releases the lock as it unwinds,
// and the next holder finds the slot exactly as it was left: the mutex is never poisoned, and each
// operation below leaves the slot consistent if it is interrupted (a child being ended stays in
// the slot until its end is confirmed).
//
// Operations of a Hold:
//  - `snapshotFor(pid, startTime)`: the owner, childAlive (a child is present and `tryWait` does
//    not report `Exited`; a failing poll counts as alive), the owner's `processLiveness` (when
//    there is an owner) and the history entry of the requester. Changes nothing.
//  - `viewForLog`: the `SlotView` (owned when there is an owner, else ownerless child when there
//    is a child, else empty).
//  - `recordGeneration(pid, startTime, generation, mark)`: see GenerationHistory::record.
//  - `takeChildAndConfirm(budget)`: nothing without a child; otherwise `killAndConfirm` of the
//    child, which is released when its exit was confirmed and otherwise stays in the slot.
//  - `reapChild`: `killAndReap` of the child (waits without a time limit) and the slot keeps no
//    child; nothing without a child.
//  - `installChild(child)`: releases a child already there (handles closed, process not ended)
//    and puts `child` in its place. `startChildStderrMirror` starts the mirror on it.
//  - `setOwner` / `clearOwner`: replace or drop the owner record.
//
// Thread safety: `lock` may be called from any thread; a Hold is used by the thread that took it.
// A holder may block for long (ending and launching a core); log lines may be written while the
// lock is held.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/processes.h"
#include "platform/result.h"
#include "service/owner/core_child.h"
#include "service/owner/core_identity.h"
#include "service/owner/core_services.h"
#include "service/owner/generation_history.h"
#include "service/owner/process_identity.h"
#include "service/owner/slot_view.h"
#include "service/owner/termination_record.h"

namespace tavrune::owner {

struct SlotOwner {
  std::string sessionId;
  CoreIdentity core;
  std::uint64_t ownerStartTime = 0;
  std::uint64_t generation = 0;
  std::uint32_t ownerPid = 0;
  friend bool operator==(const SlotOwner&, const SlotOwner&) = default;
};

struct SlotSnapshot {
  std::optional<SlotOwner> owner;
  bool childAlive = false;
  // Present exactly when there is an owner.
  std::optional<ProcessLiveness> ownerLiveness;
  GenerationEntry requesterHistory;
};

class CoreSlot {
 public:
  class Hold;

  // `services` must outlive the slot.
  explicit CoreSlot(const CoreServices& services) : services_(services) {}
  CoreSlot(const CoreSlot&) = delete;
  CoreSlot& operator=(const CoreSlot&) = delete;

  [[nodiscard]] Hold lock();

 private:
  const CoreServices& services_;
  std::mutex mutex_;
  std::optional<CoreChild> child_;  // under mutex_
  std::optional<SlotOwner> owner_;  // under mutex_
  GenerationHistory history_;       // under mutex_
};

class CoreSlot::Hold {
 public:
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  Hold(Hold&&) = delete;
  Hold& operator=(Hold&&) = delete;
  ~Hold() = default;

  [[nodiscard]] const std::optional<SlotOwner>& owner() const { return slot_.owner_; }
  [[nodiscard]] bool hasChild() const { return slot_.child_.has_value(); }
  // The child's process id (also once it has ended).
  [[nodiscard]] std::optional<std::uint32_t> childPid() const;
  [[nodiscard]] const GenerationHistory& history() const { return slot_.history_; }

  [[nodiscard]] SlotSnapshot snapshotFor(std::uint32_t requesterPid,
                                         std::uint64_t requesterStartTime);
  [[nodiscard]] SlotView viewForLog() const;
  // `processLiveness` of the owner; nothing without an owner.
  [[nodiscard]] std::optional<ProcessLiveness> ownerLiveness();
  // `tryWait` of the child; nothing without a child.
  [[nodiscard]] std::optional<Result<platform::ProcessState>> tryWaitChild();

  void recordGeneration(std::uint32_t ownerPid, std::uint64_t ownerStartTime,
                        std::uint64_t generation, GenerationMark mark);
  [[nodiscard]] std::optional<TerminationRecord> takeChildAndConfirm(
      std::chrono::nanoseconds budget);
  void reapChild();
  void installChild(CoreChild child);
  void startChildStderrMirror();
  void setOwner(SlotOwner owner);
  void clearOwner();

 private:
  friend class CoreSlot;
  explicit Hold(CoreSlot& slot) : slot_(slot), lock_(slot.mutex_) {}

  CoreSlot& slot_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tavrune::owner
