/*
 * Ends a process only after its start time, image path and image digest have matched, using one
 * open handle throughout so that the process checked is the process ended. Each check passes on to
 * the next, returns a verdict or falls back to a shared wait that does not terminate anything. The
 * deadline is taken before the first open, so time spent on the checks shortens the waits that
 * follow.
 */
#include "service/owner/verified_termination.h"

#include <algorithm>

#include "service/owner/process_identity.h"

namespace tavrune::owner {

using platform::ProcessAccess;

std::string_view dispositionWireWord(TerminationDisposition disposition) {
  switch (disposition) {
    case TerminationDisposition::Terminated:
      return "reclaimed";
    case TerminationDisposition::NotFound:
      return "notFound";
    case TerminationDisposition::NotOurCore:
      return "notOurCore";
    case TerminationDisposition::Unverifiable:
      return "unverifiable";
    case TerminationDisposition::ExitNotConfirmed:
      return "exitNotConfirmed";
  }
  // Reached only for a value that is none of the enumerators.
  return "unverifiable";
}

TerminationDisposition terminateVerifiedCore(const CoreServices& services,
                                             const CoreIdentity& identity,
                                             std::chrono::nanoseconds budget) {
  const platform::Clock& clock = services.clock;
  const auto deadline = clock.monotonicNow() + budget;

  constexpr auto kQuery = ProcessAccess::Synchronize | ProcessAccess::QueryLimitedInformation;
  bool mayTerminate = true;
  auto opened = services.processes.open(identity.pid, kQuery | ProcessAccess::Terminate);
  // The retry without the terminate right still lets the process be identified and waited for;
  // mayTerminate then keeps the call from reaching terminate().
  if (!opened) {
    mayTerminate = false;
    opened = services.processes.open(identity.pid, kQuery);
  }
  if (!opened) {
    // Any answer but Gone is Unverifiable, so a process that merely cannot be opened is not
    // reported as ended.
    return processLiveness(services.processes, identity.pid, identity.startTime) ==
                   ProcessLiveness::Gone
               ? TerminationDisposition::NotFound
               : TerminationDisposition::Unverifiable;
  }
  platform::Process& process = *opened.value();

  // The process was not proven to be an admitted core: it is only waited for, never ended.
  const auto waitOnly = [&] {
    return waitForExitUntil(clock, process, deadline) ? TerminationDisposition::NotFound
                                                      : TerminationDisposition::Unverifiable;
  };

  const auto startTime = processStartTime(process);
  if (!startTime) return waitOnly();
  // A different start time means the pid has passed to another process. Testing this before the
  // missing terminate right gives NotFound at once for a reused pid instead of waiting on a
  // stranger.
  if (*startTime != identity.startTime) return TerminationDisposition::NotFound;
  if (!mayTerminate) return waitOnly();

  const auto imagePath = process.imagePath();
  if (!imagePath) return waitOnly();
  if (!pathsMatch(imagePath.value(), identity.canonicalPath)) {
    return TerminationDisposition::NotOurCore;
  }

  const DigestOutcome digest =
      services.digests.digestWithin(imagePath.value(), timeLeft(clock, deadline));
  const auto* text = std::get_if<DigestText>(&digest);
  if (text == nullptr) return waitOnly();
  if (text->hex != services.admittedDigest) return TerminationDisposition::NotOurCore;

  // The first reading already equals identity.startTime, so matching it here matches the identity
  // too.
  const auto again = processStartTime(process);
  if (!again || *again != *startTime) return waitOnly();

  if (!process.terminate()) {
    // An exit seen after a refused terminate was not brought about by this call, hence NotFound
    // and not Terminated.
    return waitForExitUntil(clock, process, deadline) ? TerminationDisposition::NotFound
                                                      : TerminationDisposition::ExitNotConfirmed;
  }
  // With 50 ms left the wait is 300 ms, with 800 ms left it is 800 ms, and with 5 s left it is
  // 1500 ms. The explicit nanoseconds type is needed because the limits are in milliseconds and
  // clamp takes a single type.
  const auto wait = std::clamp<std::chrono::nanoseconds>(timeLeft(clock, deadline),
                                                         kTerminateWaitFloor, kTerminateWaitCap);
  const auto ended = process.wait(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  // A failed wait and one that ended without seeing the exit give the same verdict.
  return ended && ended.value() ? TerminationDisposition::Terminated
                                : TerminationDisposition::ExitNotConfirmed;
}

}  // namespace tavrune::owner
