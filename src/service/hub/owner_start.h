#pragma once
// The owner-start decision: whether to start a core for the requesting GUI process, report the
// one already started for this very request, replace a core whose owner is gone or out of date,
// or refuse; and the answer and log lines that tell it.
//
// `decideOwnerStart` runs the whole decision on the calling thread (the route posts it to the
// blocking pool as one task) within one deadline, kOwnerStartDeadline from its start, and returns
// the JSON answer's body. Another run's expectedHelperBootEpoch answers "epochMismatch". Before
// the slot is examined it refuses without changing anything (a pre-slot refusal looks at the slot
// once): "requesterNotPeer" (the connection's peer is not the requester, requester_peer.h; logged
// as decision "PeerRefusal" with the slot view {"state":"notExamined"}), "requesterNotAlive",
// "coreLocationUntrusted" (the hold refused by the location rule, platform::untrustedFolderOf: a
// path that is not the machine's own, or a file or folder above it that others than the trusted
// accounts can change; the file is never opened), "hashDeadlineExceeded" (after kHashBudgetLine),
// "hashIoError" (the file could not be held or read, or is another file the requester could not
// read himself) and "hashMismatch". actualSha256 is the other file's digest for "hashMismatch",
// absent for "requesterNotAlive" and empty for the others.
//
// What is hashed is what is launched: the executable is held open (others may only read it) from
// before its digest is computed until process creation has returned, whatever the path names
// meanwhile, and the core is named by the held file's final path (the path as given when that
// fails or is not valid text). An unchanged admitted core's digest is remembered and comes at once.
//
// The slot is looked at twice. The first look classifies (start_class.h) and raises the
// requester's maxSeen; a staleCore named in the request is ended between the looks by
// `terminateVerifiedCore`, without the slot lock, only when the first look would replace the
// slot (`Spawn`, `TakeOver`, `ReplaceV1`). Only the second look's class counts, and the slot
// stays locked until the answer is built: a running core to be replaced is ended with
// `takeChildAndConfirm`, a displaced owner is removed and its generation retired. The digest,
// the stale core and a take-over each get the time left, capped at kOwnerStartDigestBudget,
// kStaleCoreBudget and kTakeoverBudget.
//
// Every log line goes through services.log, in order: every answer but "started" writes a
// decision line after the slot lock is released; a "failedSlotEmpty" answer after the slot
// decision first writes its error text as a line.
//
// Thread safety: any number of decisions may run at once on different threads; the slot lock
// serialises what they do to the slot. Blocks for up to about 2.4 s plus the wait for the lock.
//
// Misuse: calling it on a connection's I/O thread (it blocks), or with the slot lock held (it
// takes the lock itself).
//
// Example (the route runs the one as its blocking task and answers the other when the task ended
// without a result, owner_routes.cpp):
//
//   return ownerRoute<OwnerStartParams>(std::move(deps), decideOwnerStart, ownerStartTaskFailed);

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

// The answer when the blocking task ended without a result, after its line through `log`:
// {"helperBootEpoch":E,"reason":"helperTaskJoinFailed","status":"failedSlotOccupied"}.
[[nodiscard]] nlohmann::json ownerStartTaskFailed(const owner::LogWriter& log,
                                                  std::uint64_t helperBootEpoch);

}  // namespace tavrune::hub
