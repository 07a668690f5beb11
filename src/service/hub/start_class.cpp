#include "service/hub/start_class.h"

namespace tavrune::hub {

std::string_view startClassLabel(StartClass startClass) {
  switch (startClass) {
    case StartClass::StaleRejected:
      return "StaleRejected";
    case StartClass::Spawn:
      return "Spawn";
    case StartClass::TakeOver:
      return "TakeOver";
    case StartClass::ReplaceV1:
      return "ReplaceV1";
    case StartClass::Busy:
      return "Busy";
    case StartClass::IdempotentCurrent:
      return "IdempotentCurrent";
    case StartClass::StructuralReject:
      return "StructuralReject";
  }
  return "StaleRejected";
}

StartClass classifyStart(const owner::SlotSnapshot& snapshot, const OwnerStartParams& request) {
  const std::uint64_t gen = request.ownerGeneration;
  const auto& hist = snapshot.requesterHistory;
  // The requester's own history first: a stale request is refused whatever the slot holds.
  if (gen < hist.maxSeen || gen <= hist.maxRetired) return StartClass::StaleRejected;

  const auto& owner = snapshot.owner;
  // Nobody alive owns a live core: the slot is free to use.
  if (!owner || !snapshot.childAlive || snapshot.ownerLiveness == owner::ProcessLiveness::Gone) {
    if (!snapshot.childAlive) return StartClass::Spawn;
    return owner ? StartClass::TakeOver : StartClass::ReplaceV1;
  }
  // From here the live core has an owner that is `Alive` or `Indeterminate`.
  if (owner->process != request.owner) return StartClass::Busy;
  if (gen < owner->generation) return StartClass::StaleRejected;
  if (gen > owner->generation) return StartClass::TakeOver;
  return owner->sessionId == request.sessionId ? StartClass::IdempotentCurrent
                                               : StartClass::StructuralReject;
}

}  // namespace tavrune::hub
