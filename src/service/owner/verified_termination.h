#pragma once
// Ending a core named only by its `CoreIdentity`, after proving that it still is an admitted core.
//
// `terminateVerifiedCore(services, identity, budget)`, with deadline = now + budget:
//  1. Opens the process with synchronize, query and terminate rights, or failing that with
//     synchronize and query only (the terminate right is then missing). If both fail: `NotFound`
//     when the process is `Gone` by `processLiveness`, otherwise `Unverifiable`.
//  2. Creation time unreadable: waiting step. Different from identity.startTime: `NotFound`.
//  3. Terminate right missing: waiting step.
//  4. Image path unreadable (or not valid text): waiting step. Not `pathsMatch`ing
//     identity.canonicalPath: `NotOurCore`.
//  5. Digest of the image path, as the platform reported it, through `digestWithin` with the
//     time left: not computed in time or unreadable: waiting step; other than the admitted
//     digest: `NotOurCore`.
//  6. Creation time read again: unreadable or changed: waiting step.
//  7. Terminate. Refused: wait for the end until the deadline, `NotFound` when it ended,
//     `ExitNotConfirmed` otherwise. Accepted: wait for the time left, but at least 300 ms and at
//     most 1500 ms: `Terminated` when the end was observed, `ExitNotConfirmed` otherwise.
//  Waiting step (not proven to be an admitted core; never terminated): wait for the end until the
//  deadline, `NotFound` when it ended, `Unverifiable` otherwise.
// A process that is not our core (path or digest) is neither terminated nor waited for. Because
// of the 300 ms floor the call may return up to 300 ms after the deadline; every other step keeps
// to it. The handle is closed before the call returns; nothing is logged.
//
// Thread safety: stateless; any number of threads may call it at once. Call it without holding
// the core slot lock.

#include <chrono>
#include <string_view>

#include "service/owner/core_identity.h"
#include "service/owner/core_services.h"

namespace tavrune::owner {

enum class TerminationDisposition {
  Terminated,
  NotFound,
  NotOurCore,
  Unverifiable,
  ExitNotConfirmed
};

// "reclaimed", "notFound", "notOurCore", "unverifiable", "exitNotConfirmed".
[[nodiscard]] std::string_view dispositionWireWord(TerminationDisposition disposition);

inline constexpr std::chrono::milliseconds kTerminateWaitFloor{300};
inline constexpr std::chrono::milliseconds kTerminateWaitCap{1500};

[[nodiscard]] TerminationDisposition terminateVerifiedCore(const CoreServices& services,
                                                           const CoreIdentity& identity,
                                                           std::chrono::nanoseconds budget);

}  // namespace tavrune::owner
