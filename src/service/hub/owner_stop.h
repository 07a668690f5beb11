#pragma once
// The owner-stop decision: how a GUI client ends the core it owns, or asks for a core it knows
// only by its identity to be ended once it is proven to be an admitted core (a reclaim).
//
// `decideOwnerStop` runs the whole decision on the calling thread, with deadline = now + 1.6 s:
//  1. Epoch: expectedHelperBootEpoch other than the helper boot epoch answers "epochMismatch"
//     and touches nothing (the slot is not examined, no generation is retired).
//  1a. The connection's peer is not the requester (`fromRequester`, requester_peer.h):
//     {"helperBootEpoch":E,"reason":"requesterNotPeer","status":"failed"}, decision line
//     "PeerRefusal" with the slot not examined; nothing changes (no generation is retired).
//  2. Under the slot lock: the snapshot for the requester (ownerPid, ownerStartTime), and the
//     requester's generation retired in the history (every decision from here on).
//  3. Stop: the slot's owner has the request's sessionId, ownerPid and ownerStartTime (the
//     generation is not compared). The child, if any, is ended within the time left, but at least
//     300 ms and at most 1500 ms. No child or its end confirmed: the owner is cleared, "stopped".
//     Otherwise child and owner stay in the slot, "failed" (reason "terminateNotConfirmed" in the
//     decision line only).
//  4. Mismatch: another owner, or no owner but a live child (a core started without an owner).
//     Nothing else in the slot changes.
//  5. No owner, no live child: "notRunning" without a core in the request; with one (Reclaim)
//     the lock is released and the core goes through `terminateVerifiedCore` with the smaller of
//     the time left and 1200 ms; the disposition gives status and reason:
//       Terminated "reclaimed"/"reclaimed", NotFound "notRunning"/"notFound",
//       NotOurCore, Unverifiable, ExitNotConfirmed "failed"/its wire word.
//
// Answers (HTTP 200, JSON, E the helper boot epoch):
//   {"helperBootEpoch":E,"status":S}            EpochMismatch, Stop, Mismatch, NotRunning
//   {"helperBootEpoch":E,"reason":R,"status":S} Reclaim, PeerRefusal
// Every decision writes one decision line (route "owner-stop", decision the `StopClass` name)
// through the services' log writer after the slot lock has been released; the slot view in it is
// taken under the lock ({"state":"notExamined"} for EpochMismatch and PeerRefusal,
// {"state":"empty"} for a Reclaim), and its "stop" termination is the record of ending the owner's
// core (null otherwise).
//
// `ownerStopTaskFailed` is the answer when the task that carried the decision ended without a
// result: {"helperBootEpoch":E,"reason":"helperTaskJoinFailed","status":"failed"}, after the line
// "[ipc-out] [w4b] owner-stop: blocking task did not complete; answering failed" through `log`.
//
// Thread safety: any number of calls at once; the slot lock serialises their decisions. A call
// blocks for up to about 1.6 s (plus a 300 ms floor and the wait for the slot lock). Nothing is
// cancelled once begun: the effects on the slot stand whether or not the answer is delivered.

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

[[nodiscard]] nlohmann::json ownerStopTaskFailed(const owner::LogWriter& log,
                                                 std::uint64_t helperBootEpoch);

}  // namespace tavrune::hub
