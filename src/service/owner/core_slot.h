#pragma once
// The core slot: the one record of the core the service runs, its owner and the generation
// history, all under one lock; and the slot as decision lines show it.
//
// Parts, guarded together by the slot's mutex:
//  - child: the `CoreChild` the service started and still holds (it may have ended by itself);
//  - owner: the `SlotOwner` that a successful owner-start recorded;
//  - history: the `GenerationHistory` of owner processes.
// Every operation is reached through a `CoreSlot::Hold`, the proof that the caller holds the lock:
// `lock()` blocks until the mutex is free and the Hold releases it when it goes out of scope. A
// caller does its whole decision under one Hold, for example (the v1 routes): read the owner,
// `ownerLiveness`, `tryWaitChild`, `reapChild`, `clearOwner`, `installChild` (of a child whose
// launch started its mirror).
//
// A holder that fails part-way (an exception leaving its scope) releases the lock as it unwinds,
// and the next holder finds the slot exactly as it was left: the mutex is never poisoned, and each
// operation below leaves the slot consistent if it is interrupted (a child being ended stays in
// the slot until its end is confirmed).
//
// Operations of a Hold:
//  - `snapshotFor(requester)`: the owner, childAlive (a child is present and `tryWait` does
//    not report `Exited`; a failing poll counts as alive), the owner's `processLiveness` (when
//    there is an owner) and the history entry of the requester. Changes nothing.
//  - `childAlive`: the snapshot's childAlive alone, for a decision that reads nothing else of
//    the snapshot but the owner (no process is opened).
//  - `viewForLog`: the `SlotView` (owned when there is an owner, else ownerless child when there
//    is a child, else empty).
//  - `recordGeneration(owner, generation, mark)`: see GenerationHistory::record.
//  - `takeChildAndConfirm(budget)`: nothing without a child; otherwise `killAndConfirm` of the
//    child, which is released when its exit was confirmed and otherwise stays in the slot.
//  - `reapChild`: `killAndReap` of the child (waits without a time limit) and the slot keeps no
//    child; nothing without a child.
//  - `installChild(child)`: releases a child already there (handles closed, process not ended)
//    and puts `child` in its place.
//  - `setOwner` / `clearOwner`: replace or drop the owner record.
//
// The generation history (`GenerationHistory`): per owner process (its `OwnerRef`), the
// highest generation it has presented (maxSeen) and the highest one retired for it (maxRetired:
// stopped, displaced or abandoned). A process without an entry reads as maxSeen = maxRetired = 0.
// It holds at most 16 entries. `record` for a process without an entry, when 16 or more are held,
// first drops every entry whose process is `Gone` by `processLiveness` (`Indeterminate` ones stay)
// and then, if still 16 or more remain, the one entry with the smallest start time (among
// equal start times the one with the smallest pid). Recording for a process that already has an
// entry never evicts anything. maxSeen and maxRetired only ever grow.
//
// The slot view (`SlotView`): the core slot as decision lines show it. JSON forms (compact, keys
// in byte order):
//   empty:            {"state":"empty"}
//   ownerless child:  {"childPid":N,"state":"ownerlessChild"} (the child's id, also once ended)
//   owned:            {"corePid":N,"coreStartTime":N,"generation":N,"ownerPid":N,
//                      "ownerStartTime":N,"sessionPrefix":"...","state":"owned"}
//   not examined:     {"state":"notExamined"} (a decision that ended before it looked)
// `sessionPrefix`: the first 8 characters of a session id, counted in code points, or the whole
// id when it is shorter. Session ids appear in decision lines only in this form.
//
// Thread safety: `lock` may be called from any thread; a Hold is used by the thread that took it.
// A holder may block for long (ending and launching a core); log lines may be written while the
// lock is held. The generation history has no lock of its own: it lives in the slot and is used
// under the slot lock. The slot view is a plain value and its functions are pure.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/processes.h"
#include "platform/result.h"
#include "service/owner/core_identity.h"
#include "service/owner/core_launch.h"
#include "service/owner/core_services.h"
#include "service/owner/core_termination.h"
#include "service/owner/process_identity.h"

namespace tavrune::owner {

// --- The slot view ---

inline constexpr std::size_t kSessionPrefixCodePoints = 8;

[[nodiscard]] std::string sessionPrefix(std::string_view sessionId);

struct EmptySlotView {
  friend bool operator==(EmptySlotView, EmptySlotView) = default;
};
struct OwnerlessChildView {
  std::uint32_t childPid = 0;
  friend bool operator==(OwnerlessChildView, OwnerlessChildView) = default;
};
struct OwnedSlotView {
  std::uint32_t corePid = 0;
  std::uint64_t coreStartTime = 0;
  std::uint64_t generation = 0;
  std::uint32_t ownerPid = 0;
  std::uint64_t ownerStartTime = 0;
  std::string sessionPrefix;
  friend bool operator==(const OwnedSlotView&, const OwnedSlotView&) = default;
};
struct NotExaminedView {
  friend bool operator==(NotExaminedView, NotExaminedView) = default;
};
using SlotView = std::variant<EmptySlotView, OwnerlessChildView, OwnedSlotView, NotExaminedView>;

[[nodiscard]] nlohmann::json slotViewJson(const SlotView& view);

// --- The generation history ---

struct GenerationEntry {
  std::uint64_t maxSeen = 0;
  std::uint64_t maxRetired = 0;
  friend bool operator==(GenerationEntry, GenerationEntry) = default;
};

// What a recorded generation is: only seen (presented by a start), or also retired (its owner
// stopped or was displaced).
enum class GenerationMark { Seen, Retired };

class GenerationHistory {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The entry of the process, or the two zeros.
  [[nodiscard]] GenerationEntry entryFor(OwnerRef owner) const;
  [[nodiscard]] bool contains(OwnerRef owner) const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

  // Raises maxSeen to `generation`, and maxRetired too when `mark` is Retired; may query the
  // liveness of the recorded processes through `processes` to make room.
  void record(platform::ProcessServices& processes, OwnerRef owner, std::uint64_t generation,
              GenerationMark mark);

 private:
  void makeRoom(platform::ProcessServices& processes);

  std::map<OwnerRef, GenerationEntry> entries_;
};

// --- The slot ---

struct SlotOwner {
  std::string sessionId;
  CoreIdentity core;
  OwnerRef process;  // the owner process
  std::uint64_t generation = 0;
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

  [[nodiscard]] SlotSnapshot snapshotFor(OwnerRef requester);
  [[nodiscard]] SlotView viewForLog() const;
  // `processLiveness` of the owner; nothing without an owner.
  [[nodiscard]] std::optional<ProcessLiveness> ownerLiveness();
  // A child is present and `tryWait` does not report `Exited` (a failing poll counts as alive).
  [[nodiscard]] bool childAlive();
  // `tryWait` of the child; nothing without a child.
  [[nodiscard]] std::optional<Result<platform::ProcessState>> tryWaitChild();

  void recordGeneration(OwnerRef owner, std::uint64_t generation, GenerationMark mark);
  [[nodiscard]] std::optional<TerminationRecord> takeChildAndConfirm(
      std::chrono::nanoseconds budget);
  void reapChild();
  void installChild(CoreChild child);
  void setOwner(SlotOwner owner);
  void clearOwner();

 private:
  friend class CoreSlot;
  explicit Hold(CoreSlot& slot) : slot_(slot), lock_(slot.mutex_) {}

  CoreSlot& slot_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tavrune::owner
