#pragma once
// `classifyStart`: how an owner-start request stands against a look at the core slot.
//
// Rules, applied in this order (gen = request.ownerGeneration, hist = the requester's history
// entry in the snapshot):
//  1. gen < hist.maxSeen, or gen <= hist.maxRetired: `StaleRejected` (so generation 0 always is).
//  2. No owner, or the child is not alive, or the owner is `Gone`: a live child gives `ReplaceV1`
//     without an owner and `TakeOver` with one; no live child gives `Spawn`.
//  3. The owner is another process (ownerPid or ownerStartTime differ): `Busy` (the owner is
//     `Alive` or `Indeterminate`).
//  4. gen < owner.generation: `StaleRejected`.
//  5. gen > owner.generation: `TakeOver`.
//  6. Same session id, byte for byte: `IdempotentCurrent`; otherwise `StructuralReject`.
//
// `startClassLabel` gives the class's name as decision lines write it ("StaleRejected",
// "Spawn", "TakeOver", "ReplaceV1", "Busy", "IdempotentCurrent", "StructuralReject").
//
// Thread safety: pure functions.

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

[[nodiscard]] std::string_view startClassLabel(StartClass startClass);

[[nodiscard]] StartClass classifyStart(const owner::SlotSnapshot& snapshot,
                                       const OwnerStartParams& request);

}  // namespace tavrune::hub
