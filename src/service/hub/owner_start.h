#pragma once
// The owner-start decision: whether to start a core for the requesting GUI process, report the
// one already started for this very request, replace a core whose owner is gone or out of date,
// or refuse; and the answer and log lines that tell it.
//
// `decideOwnerStart(params, slot, services, helperBootEpoch, fromRequester)` runs the whole
// decision on the calling thread (the route posts it to the blocking pool as one task), with one
// deadline of 2.4 s from its start:
//  1. expectedHelperBootEpoch is another run's: "epochMismatch".
//  2. The connection's peer is not the requester (`fromRequester`, requester_peer.h): the
//     pre-slot refusal "requesterNotPeer" with an empty actualSha256, logged as decision
//     "PeerRefusal" without the slot view ({"state":"notExamined"}). Then: the requester
//     (ownerPid, ownerStartTime) is not `Alive`: pre-slot refusal "requesterNotAlive".
//  3. The executable is held open (others may only read it) before its digest is computed and
//     until process creation has returned. A hold refused by the location (a path that is not
//     the machine's own, or a file or folder above it that others than the trusted accounts can
//     change: platform::untrustedFolderOf) is "coreLocationUntrusted" with an empty
//     actualSha256, the file never opened; any other failed hold is "hashIoError". The digest of
//     the held file comes from `digestHeldWithin` with the smaller of the time left and 1200 ms
//     (what is hashed is what is launched, whatever the path names meanwhile; an unchanged
//     admitted core's digest is remembered and comes at once): timed out writes
//     kHashBudgetLine and refuses "hashDeadlineExceeded", unreadable "hashIoError", another
//     digest "hashMismatch" (with actualSha256). A pre-slot refusal looks at the slot once and
//     changes nothing.
//  4. First look (slot locked briefly): classify and raise the requester's maxSeen.
//  5. A staleCore is ended by `terminateVerifiedCore` (smaller of time left and 1200 ms, slot
//     not locked) only when the first look gave `Spawn`, `TakeOver` or `ReplaceV1`.
//  6. Second look: the slot stays locked until the answer is built; only this class counts. A
//     running core to be replaced is ended with `takeChildAndConfirm` (smaller of time left and
//     1500 ms); the new core is launched with the canonical path from the platform's final-path
//     query (the path unchanged when that fails or is not valid text). A displaced owner is
//     removed and its generation retired.
//  7. Every answer but "started" writes a decision line after the slot lock is released; a
//     "failedSlotEmpty" answer after the slot decision first writes its error text as a line.
// Every log line goes through services.log, in order. The result is the JSON answer's body.
//
// `ownerStartTaskFailed` is the answer when the blocking task ended without a result: the body
// {"helperBootEpoch":E,"reason":"helperTaskJoinFailed","status":"failedSlotOccupied"} and its
// log line, written through `log`.
//
// Thread safety: any number of decisions may run at once on different threads; the slot lock
// serialises what they do to the slot. Blocks for up to about 2.4 s plus the wait for the lock.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/hub/request_body.h"
#include "service/hub/requester_peer.h"
#include "service/owner/core_services.h"
#include "service/owner/core_slot.h"

namespace tavrune::hub {

inline constexpr std::chrono::milliseconds kOwnerStartDeadline{2400};
inline constexpr std::chrono::milliseconds kOwnerStartDigestBudget{1200};
inline constexpr std::chrono::milliseconds kStaleCoreBudget{1200};
inline constexpr std::chrono::milliseconds kTakeoverBudget{1500};

inline constexpr std::string_view kHashBudgetLine =
    "[ipc-out] [w4b] owner-start: core hash exceeded 1200ms budget -- answering from the real "
    "slot state without spawning";

[[nodiscard]] nlohmann::json decideOwnerStart(const OwnerStartParams& params, owner::CoreSlot& slot,
                                              const owner::CoreServices& services,
                                              std::uint64_t helperBootEpoch,
                                              const RequesterCheck& fromRequester);

[[nodiscard]] nlohmann::json ownerStartTaskFailed(const owner::LogWriter& log,
                                                  std::uint64_t helperBootEpoch);

}  // namespace tavrune::hub
