#include "watchdog/core_slot_probe.h"

#include <variant>

namespace tavrune::watchdog {

SlotVerdict ServiceCoreSlotProbe::inspect() {
  auto hold = slot_.lock();
  const auto state = hold.tryWaitChild();
  if (!state) return SlotVerdict::NoCore;
  if (!*state || !std::holds_alternative<platform::ProcessExited>(**state)) {
    return SlotVerdict::CoreRunning;
  }
  // The child has exited: collecting it only closes its handles (ending an exited process does
  // nothing, and its wait returns at once).
  hold.reapChild();
  hold.clearOwner();
  return SlotVerdict::CoreExitedReleased;
}

}  // namespace tavrune::watchdog
