#pragma once
// The launch step of owner-start: start the core for a requester that is still there, name it by
// its `CoreIdentity`, and end it at once when it cannot be named.
//
// `launchOwnedCore(services, executable, request)`:
//  1. The requester (ownerPid, ownerStartTime) is not `Alive`: `NotLaunched`
//     "requesterExitedBeforeSpawn" (no process is created).
//  2. Now is at or past the deadline: `NotLaunched` "deadlineExceededBeforeSpawn".
//  3. `spawnCore` from `executable`; a platform error gives `NotLaunched` with its text.
//  4. The child's start time is read. Read: the standard-error mirror is started and the outcome
//     is `Launched` with the child and {canonicalPath as given, startTime, pid}.
//  5. Unreadable: the child cannot be named and is ended with `killAndConfirm`, budget = time
//     left until the deadline, at least 300 ms and at most 1500 ms. Exit confirmed: the child is
//     released, `IdentityUnavailableGone`. Otherwise `IdentityUnavailableRunning` hands the
//     child back to the caller. No mirror is started on this path.
// `executable` must be the file whose digest the caller checked, held since before the check.
//
// Thread safety: blocks the calling thread; callers hold the core slot lock.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "platform/clock.h"
#include "platform/processes.h"
#include "service/owner/core_child.h"
#include "service/owner/core_identity.h"
#include "service/owner/core_services.h"
#include "service/owner/termination_record.h"

namespace tavrune::owner {

inline constexpr std::string_view kRequesterExitedBeforeSpawn = "requesterExitedBeforeSpawn";
inline constexpr std::string_view kDeadlineExceededBeforeSpawn = "deadlineExceededBeforeSpawn";
inline constexpr std::chrono::milliseconds kUnnamedCoreKillFloor{300};
inline constexpr std::chrono::milliseconds kUnnamedCoreKillCap{1500};

struct LaunchRequest {
  std::uint32_t ownerPid = 0;
  std::uint64_t ownerStartTime = 0;
  platform::MonotonicTime deadline;
  std::string path;
  std::string arg;
  // The identity's path: the canonical form of `path` that the caller computed.
  std::string canonicalPath;
};

struct Launched {
  CoreChild child;
  CoreIdentity identity;
};
struct NotLaunched {
  std::string detail;
};
struct IdentityUnavailableGone {
  TerminationRecord record;
};
struct IdentityUnavailableRunning {
  TerminationRecord record;
  CoreChild child;
};
using LaunchOutcome =
    std::variant<Launched, NotLaunched, IdentityUnavailableGone, IdentityUnavailableRunning>;

[[nodiscard]] LaunchOutcome launchOwnedCore(const CoreServices& services,
                                            platform::HeldExecutable& executable,
                                            const LaunchRequest& request);

}  // namespace tavrune::owner
