#pragma once
// The owner-stop decision: how a GUI client ends the core it owns, or asks for a core it knows
// only by its identity to be ended once it is proven to be an admitted core (a reclaim).
//
// `decideOwnerStop` runs the whole decision on the calling thread within kOwnerStopDeadline from
// its start and returns the JSON answer's body (HTTP 200). The decisions (`StopClass`):
//  - EpochMismatch: expectedHelperBootEpoch is another run's; "epochMismatch", nothing touched.
//  - PeerRefusal: the connection's peer is not the requester (`fromRequester`,
//    requester_peer.h); "failed" with reason "requesterNotPeer", nothing touched.
//  - Otherwise, under the slot lock, the requester's generation is retired (whatever follows),
//    and:
//  - Stop: the slot's owner has the request's sessionId, ownerPid and ownerStartTime (the
//    generation is not compared). Its child, if any, is ended within the time left, clamped to
//    kOwnerStopEndFloor and kOwnerStopEndCap. No child or its end confirmed: the owner is
//    cleared, "stopped". Otherwise child and owner stay, "failed" (reason kTerminateNotConfirmed
//    in the decision line only).
//  - Mismatch: another owner, or no owner but a live child; "mismatch", nothing else changes.
//  - NotRunning: no owner, no live child and no core in the request; "notRunning".
//  - Reclaim: the same with a core in the request. The lock is released and the core goes through
//    `terminateVerifiedCore` with the time left, capped at kReclaimBudgetCap; status/reason:
//    Terminated "reclaimed"/"reclaimed", NotFound "notRunning"/"notFound", the others
//    "failed"/their wire word.
//
// Answers (E the helper boot epoch):
//   {"helperBootEpoch":E,"status":S}            EpochMismatch, Stop, Mismatch, NotRunning
//   {"helperBootEpoch":E,"reason":R,"status":S} Reclaim, PeerRefusal
// Every decision writes one decision line (route "owner-stop", decision the `StopClass` name)
// through the services' log writer after the slot lock has been released; the slot view in it is
// taken under the lock ({"state":"notExamined"} for EpochMismatch and PeerRefusal,
// {"state":"empty"} for a Reclaim), and its "stop" termination is the record of ending the owner's
// core (null otherwise).
//
// Thread safety: any number of calls at once; the slot lock serialises their decisions. A call
// blocks for up to about 1.6 s (plus a 300 ms floor and the wait for the slot lock). Nothing is
// cancelled once begun: the effects on the slot stand whether or not the answer is delivered.
//
// Misuse: calling it on a connection's I/O thread (it blocks), or with the slot lock held.
//
// Example (the route runs the one as its blocking task and answers the other when the task ended
// without a result, owner_routes.cpp):
//
//   return ownerRoute<OwnerStopParams>(std::move(deps), decideOwnerStop, ownerStopTaskFailed);

#include <chrono>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/hub/request_body.h"
#include "service/hub/requester_peer.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"

namespace tavrune::hub {

inline constexpr std::chrono::milliseconds kOwnerStopDeadline{1600};
inline constexpr std::chrono::milliseconds kOwnerStopEndFloor{300};
inline constexpr std::chrono::milliseconds kOwnerStopEndCap{1500};
inline constexpr std::chrono::milliseconds kReclaimBudgetCap{1200};

inline constexpr std::string_view kTerminateNotConfirmed = "terminateNotConfirmed";

// The decision labels of owner-stop's decision lines.
enum class StopClass { EpochMismatch, PeerRefusal, Stop, Mismatch, NotRunning, Reclaim };

// "EpochMismatch", "PeerRefusal", "Stop", "Mismatch", "NotRunning", "Reclaim".
[[nodiscard]] std::string_view stopClassName(StopClass stopClass);

// The whole owner-stop decision for `params`; `helperBootEpoch` is this run's epoch. The result
// is the JSON answer's body.
[[nodiscard]] nlohmann::json decideOwnerStop(const OwnerStopParams& params, owner::CoreSlot& slot,
                                             const owner::CoreServices& services,
                                             std::uint64_t helperBootEpoch,
                                             const RequesterCheck& fromRequester);

// The answer when the blocking task ended without a result,
// {"helperBootEpoch":E,"reason":"helperTaskJoinFailed","status":"failed"}, after the line
// "[ipc-out] [w4b] owner-stop: blocking task did not complete; answering failed" through `log`.
[[nodiscard]] nlohmann::json ownerStopTaskFailed(const owner::LogWriter& log,
                                                 std::uint64_t helperBootEpoch);

}  // namespace tavrune::hub
