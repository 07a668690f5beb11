#pragma once
// `classifyStart`: how an owner-start request stands against a look at the core slot.
//
// The classes (gen is the request's ownerGeneration, checked first against the requester's own
// history entry in the snapshot, whatever the slot holds):
//  - `StaleRejected`: gen is below the highest the requester presented, or not above the highest
//    retired for it (so generation 0 always is), or below the generation of the requester's own
//    live core.
//  - `Spawn`: no live child. `ReplaceV1`: a live child without an owner. `TakeOver`: a live child
//    whose owner is `Gone`, or the requester's own live core with gen above its generation.
//  - `Busy`: another process (ownerPid or ownerStartTime differ) owns the live core and is
//    `Alive` or `Indeterminate`.
//  - `IdempotentCurrent` / `StructuralReject`: the requester's own live core at the same
//    generation, with the same session id (byte for byte) / another one.
//
// Thread safety: pure functions.
//
// Example:
//
//   const StartClass c = classifyStart(hold.snapshotFor(params.owner), params);
//   decision.decision = std::string(startClassLabel(c));  // "Spawn", "Busy", ...

#include <string_view>

#include "service/hub/request_body.h"
#include "service/owner/core_slot.h"

namespace tavrune::hub {

enum class StartClass {
  StaleRejected,
  Spawn,
  TakeOver,
  ReplaceV1,
  Busy,
  IdempotentCurrent,
  StructuralReject,
};

// The class's name as decision lines write it: "StaleRejected", "Spawn", "TakeOver", "ReplaceV1",
// "Busy", "IdempotentCurrent", "StructuralReject".
[[nodiscard]] std::string_view startClassLabel(StartClass startClass);

[[nodiscard]] StartClass classifyStart(const owner::SlotSnapshot& snapshot,
                                       const OwnerStartParams& request);

}  // namespace tavrune::hub
