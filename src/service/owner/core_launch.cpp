#include "service/owner/core_launch.h"

#include <algorithm>

#include "service/owner/child_termination.h"
#include "service/owner/core_spawn.h"
#include "service/owner/process_identity.h"
#include "service/owner/stderr_mirror.h"

namespace tavrune::owner {

LaunchOutcome launchOwnedCore(const CoreServices& services, platform::HeldExecutable& executable,
                              const LaunchRequest& request) {
  if (processLiveness(services.processes, request.ownerPid, request.ownerStartTime) !=
      ProcessLiveness::Alive) {
    return NotLaunched{std::string(kRequesterExitedBeforeSpawn)};
  }
  if (services.clock.monotonicNow() >= request.deadline) {
    return NotLaunched{std::string(kDeadlineExceededBeforeSpawn)};
  }
  auto spawned = spawnCore(services.processes, executable, request.path, request.arg);
  if (!spawned) return NotLaunched{spawned.error().fullText()};
  CoreChild child = std::move(spawned).value();

  const std::uint32_t pid = child.pid();
  if (const auto startTime = processStartTime(child.process())) {
    startStderrMirror(services.threads, services.log, child);
    return Launched{std::move(child), CoreIdentity{pid, *startTime, request.canonicalPath}};
  }

  const auto budget = std::clamp<std::chrono::nanoseconds>(
      timeLeft(services.clock, request.deadline), kUnnamedCoreKillFloor, kUnnamedCoreKillCap);
  TerminationRecord record = killAndConfirm(services.clock, child, budget);
  if (record.exitConfirmed()) return IdentityUnavailableGone{std::move(record)};
  return IdentityUnavailableRunning{std::move(record), std::move(child)};
}

}  // namespace tavrune::owner
