#pragma once
// What the core slot says about a port that answered the port test.
//
// `ServiceCoreSlotProbe::inspect()` locks the core slot and answers:
// - `CoreRunning`: the slot holds a child whose status poll says it runs, or fails;
// - `CoreExitedReleased`: the slot held a child that has exited; the child is released (its
//   handles closed) and the owner record cleared, so that the slot is empty;
// - `NoCore`: the slot holds no child (its owner record, if any, is left as it is).
// The slot lock is held only for the poll and the clearing.
//
// Thread safety: may be called from any thread; serialised with the owner routes by the slot lock.

#include "service/owner/core_slot.h"

namespace tavrune::watchdog {

enum class SlotVerdict { CoreRunning, CoreExitedReleased, NoCore };

class CoreSlotProbe {
 public:
  virtual ~CoreSlotProbe() = default;
  [[nodiscard]] virtual SlotVerdict inspect() = 0;
};

class ServiceCoreSlotProbe final : public CoreSlotProbe {
 public:
  // `slot` must outlive this object.
  explicit ServiceCoreSlotProbe(owner::CoreSlot& slot) : slot_(slot) {}
  SlotVerdict inspect() override;

 private:
  owner::CoreSlot& slot_;
};

}  // namespace tavrune::watchdog
