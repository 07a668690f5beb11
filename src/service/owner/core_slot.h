#pragma once
// The core slot: the one record of the core the service runs (the `CoreChild` it started and
// still holds, which may have ended by itself), its owner (the `SlotOwner` a successful
// owner-start recorded) and the generation history of owner processes, all under one lock; and
// the slot as decision lines show it.
//
// Every operation is reached through a `CoreSlot::Hold`, the proof that the caller holds the lock:
// `lock()` blocks until the mutex is free and the Hold releases it when it goes out of scope. A
// holder that fails part-way (an exception leaving its scope) releases the lock as it unwinds and
// the next holder finds the slot exactly as it was left: the mutex is never poisoned, and each
// operation leaves the slot consistent if it is interrupted (a child being ended stays in the
// slot until its end is confirmed).
//
// Thread safety: `lock` may be called from any thread; a Hold is used by the thread that took it.
// A holder may block for long (ending and launching a core); log lines may be written while the
// lock is held. The generation history has no lock of its own: it lives in the slot and is used
// under the slot lock. The slot view is a plain value and its functions are pure.
//
// Misuse: splitting one decision over two Holds (the slot may change in between); taking a second
// Hold on the same thread (it deadlocks); calling terminateVerifiedCore under a Hold.
//
// Example (the v1 routes do their whole decision under one Hold):
//
//   CoreSlot::Hold hold = slot.lock();
//   if (auto refusal = ownerGuard(hold, "/start")) return refuse(*refusal);  // owner, tryWaitChild
//   hold.reapChild();
//   hold.clearOwner();
//   auto child = launchCore(services, executable, path, arg);  // starts the mirror
//   if (child) hold.installChild(std::move(child).value());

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

// The first 8 code points of a session id, or the whole id when it is shorter. Session ids appear
// in decision lines only in this form.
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

// Compact, keys in byte order:
//   empty:            {"state":"empty"}
//   ownerless child:  {"childPid":N,"state":"ownerlessChild"} (the child's id, also once ended)
//   owned:            {"corePid":N,"coreStartTime":N,"generation":N,"ownerPid":N,
//                      "ownerStartTime":N,"sessionPrefix":"...","state":"owned"}
//   not examined:     {"state":"notExamined"} (a decision that ended before it looked)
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

// Per owner process (its `OwnerRef`), the highest generation it has presented (maxSeen) and the
// highest one retired for it (maxRetired: stopped, displaced or abandoned); both only ever grow.
// At most kCapacity entries: recording a new process when full first drops every entry whose
// process is `Gone` (`Indeterminate` ones stay), then, if still full, the one with the smallest
// start time (among equal ones the smallest pid). Recording for a known process never evicts.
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

  // The owner, childAlive, the owner's liveness and the requester's history entry; changes nothing.
  [[nodiscard]] SlotSnapshot snapshotFor(OwnerRef requester);
  // Owned when there is an owner, else ownerless child when there is a child, else empty.
  [[nodiscard]] SlotView viewForLog() const;
  // `processLiveness` of the owner; nothing without an owner.
  [[nodiscard]] std::optional<ProcessLiveness> ownerLiveness();
  // A child is present and `tryWait` does not report `Exited` (a failing poll counts as alive):
  // the snapshot's childAlive alone, without opening the owner's process.
  [[nodiscard]] bool childAlive();
  // `tryWait` of the child; nothing without a child.
  [[nodiscard]] std::optional<Result<platform::ProcessState>> tryWaitChild();

  // GenerationHistory::record.
  void recordGeneration(OwnerRef owner, std::uint64_t generation, GenerationMark mark);
  // Nothing without a child; otherwise `killAndConfirm`: the child is released when its exit was
  // confirmed and otherwise stays in the slot.
  [[nodiscard]] std::optional<TerminationRecord> takeChildAndConfirm(
      std::chrono::nanoseconds budget);
  // `killAndReap` (waits without a time limit); the slot then holds no child. Nothing without one.
  void reapChild();
  // Releases a child already there (handles closed, process not ended) and puts `child` in place.
  void installChild(CoreChild child);
  // Replace or drop the owner record.
  void setOwner(SlotOwner owner);
  void clearOwner();

 private:
  friend class CoreSlot;
  explicit Hold(CoreSlot& slot) : slot_(slot), lock_(slot.mutex_) {}

  CoreSlot& slot_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tavrune::owner
