#include "service/owner/core_termination.h"

#include <algorithm>
#include <limits>

#include "service/owner/core_launch.h"
#include "service/owner/process_identity.h"

namespace tavrune::owner {
namespace {

using nlohmann::json;

json failureJson(std::string_view kind, const PlatformFailure& failure) {
  json out = json::object();
  out["kind"] = kind;
  out["message"] = failure.message;
  out["osCode"] = failure.osCode ? json(*failure.osCode) : json(nullptr);
  return out;
}

json kindJson(std::string_view kind) {
  json out = json::object();
  out["kind"] = kind;
  return out;
}

// std::visit needs a match for each alternative of KillCall, so a new alternative without an
// overload here does not compile.
struct KillCallJson {
  json operator()(const NotAttemptedBudget&) const { return kindJson("notAttemptedBudget"); }
  json operator()(const Accepted&) const { return kindJson("accepted"); }
  json operator()(const KillError& e) const { return failureJson("error", e.failure); }
};

struct TerminalJson {
  json operator()(const NotObserved&) const { return kindJson("notObserved"); }
  json operator()(const ConfirmedExit&) const { return kindJson("confirmedExit"); }
  json operator()(const WaitTimeout&) const { return kindJson("waitTimeout"); }
  json operator()(const TryWaitError& e) const { return failureJson("tryWaitError", e.failure); }
};

}  // namespace

// --- The record ---

PlatformFailure platformFailure(const Error& error) {
  // Stays empty for code 0 and for codes that do not fit 32 bits, which the JSON then shows as
  // null. Within range, 3221225477 is stored as -1073741819, and -5 stays -5.
  std::optional<std::int32_t> code;
  // Windows error codes are DWORDs; they are kept as the signed 32-bit value of the same bits.
  if (error.code != 0 && error.code >= std::numeric_limits<std::int32_t>::min() &&
      error.code <= std::numeric_limits<std::uint32_t>::max()) {
    code = static_cast<std::int32_t>(static_cast<std::uint32_t>(error.code));
  }
  return PlatformFailure{code, error.fullText()};
}

std::uint64_t budgetMillis(std::chrono::nanoseconds budget) {
  return platform::wholeMillis(budget);
}

json terminationRecordJson(const TerminationRecord& record) {
  json out = json::object();
  out["effectiveBudget"] = record.effectiveBudget;
  out["killCall"] = std::visit(KillCallJson{}, record.killCall);
  out["terminal"] = std::visit(TerminalJson{}, record.terminal);
  return out;
}

json terminationRecordJson(const std::optional<TerminationRecord>& record) {
  return record ? terminationRecordJson(*record) : json(nullptr);
}

// --- A child the service holds ---

Status kill(CoreChild& child) {
  Status terminated = child.process().terminate();
  if (terminated || !platform::isAccessDenied(terminated.error())) return terminated;
  // Terminating a process that has already ended is refused this way; as long as the child can
  // still be polled, the caller goes on to watch it.
  if (tryWait(child)) return {};
  return terminated;
}

TerminationRecord killAndConfirm(const platform::Clock& clock, CoreChild& child,
                                 std::chrono::nanoseconds budget) {
  TerminationRecord record{NotAttemptedBudget{}, NotObserved{}, budgetMillis(budget)};
  // Compared before truncation: 19,999,999 ns is turned away with effectiveBudget 19, while
  // exactly 20 ms goes on to the kill.
  if (budget < kMinimumKillBudget) return record;

  const Status killed = kill(child);
  record.killCall =
      killed ? KillCall(Accepted{}) : KillCall(KillError{platformFailure(killed.error())});

  // Taken after the kill call, so time spent in that call does not shorten the polling.
  const auto deadline = clock.monotonicNow() + budget;
  // Polls even after a failed kill, so a record can hold KillError together with ConfirmedExit.
  // The exit is tested before the deadline, so an end seen by the last poll wins over a timeout.
  // With a 50 ms budget and full intervals, polls fall near 0, 20, 40 and 60 ms, and the one at 60
  // gives WaitTimeout if the child still runs.
  for (;;) {
    const auto state = tryWait(child);
    if (!state) {
      record.terminal = TryWaitError{platformFailure(state.error())};
      break;
    }
    if (std::holds_alternative<platform::ProcessExited>(state.value())) {
      record.terminal = ConfirmedExit{};
      break;
    }
    if (clock.monotonicNow() >= deadline) {
      record.terminal = WaitTimeout{};
      break;
    }
    // The interval ends early when the child does; one that cannot be waited on is slept through.
    if (!awaitEnd(child, kKillPollInterval)) clock.sleepFor(kKillPollInterval);
  }
  return record;
}

// Takes the child by value, so it is destroyed only after the wait has returned. If the kill was
// refused, the wait lasts until the process ends some other way.
void killAndReap(CoreChild child) {
  static_cast<void>(kill(child));
  static_cast<void>(child.process().waitForever());
}

// --- A core named by its identity ---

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
  return "unverifiable";
}

TerminationDisposition terminateVerifiedCore(const CoreServices& services,
                                             const CoreIdentity& identity,
                                             std::chrono::nanoseconds budget) {
  const platform::Clock& clock = services.clock;
  const auto deadline = clock.monotonicNow() + budget;

  // Without the terminate right the process can still be checked and waited for, never ended.
  constexpr auto kQuery = ProcessAccess::Synchronize | ProcessAccess::QueryLimitedInformation;
  bool mayTerminate = true;
  auto opened = services.processes.open(identity.pid, kQuery | ProcessAccess::Terminate);
  if (!opened) {
    mayTerminate = false;
    opened = services.processes.open(identity.pid, kQuery);
  }
  if (!opened) {
    return processLiveness(services.processes, identity.pid, identity.startTime) ==
                   ProcessLiveness::Gone
               ? TerminationDisposition::NotFound
               : TerminationDisposition::Unverifiable;
  }
  // The later start time and image path queries, the terminate and the waits use this one handle
  // instead of the pid, so they all concern the same process.
  platform::Process& process = *opened.value();

  // The process was not proven to be an admitted core: it is only waited for, never ended.
  const auto waitOnly = [&] {
    return waitForExitUntil(clock, process, deadline) ? TerminationDisposition::NotFound
                                                      : TerminationDisposition::Unverifiable;
  };

  const auto startTime = processStartTime(process);
  if (!startTime) return waitOnly();
  // A pid can be given to a new process, so another start time means the named core is gone, not
  // that a foreign core was found.
  if (*startTime != identity.startTime) return TerminationDisposition::NotFound;
  if (!mayTerminate) return waitOnly();

  // The path as the platform reports it is what the digest reads, so both name the same file.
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

  // Read again: the checks above must all have been about the process that is ended below.
  const auto again = processStartTime(process);
  if (!again || *again != *startTime) return waitOnly();

  // When a refused process still ends in time, the answer is NotFound and not Terminated, because
  // this call did not end it.
  if (!process.terminate()) {
    return waitForExitUntil(clock, process, deadline) ? TerminationDisposition::NotFound
                                                      : TerminationDisposition::ExitNotConfirmed;
  }
  // The floor lets an accepted terminate be seen through even when the deadline has passed.
  const auto wait = std::clamp<std::chrono::nanoseconds>(timeLeft(clock, deadline),
                                                         kTerminateWaitFloor, kTerminateWaitCap);
  const auto ended = process.wait(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
  // A failed wait counts like one that ran out, so ExitNotConfirmed does not prove that the
  // process still runs.
  return ended && ended.value() ? TerminationDisposition::Terminated
                                : TerminationDisposition::ExitNotConfirmed;
}

}  // namespace tavrune::owner
