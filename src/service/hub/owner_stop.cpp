#include "service/hub/owner_stop.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "service/owner/core_termination.h"
#include "service/owner/decision_line.h"

namespace tavrune::hub {
namespace {

using owner::TerminationDisposition;

// What a decision answers and logs.
struct Verdict {
  owner::Decision decision;
  std::optional<std::string> answerReason;  // only a reclaim's answer carries its reason
};

// Fills what the verdicts share. The slot view, reason and terminations stay at their defaults, so
// a caller that has examined the slot must set the view itself.
Verdict verdictFor(const OwnerStopParams& params, std::uint64_t epoch, StopClass stopClass,
                   std::string status) {
  Verdict verdict;
  owner::Decision& d = verdict.decision;
  d.route = owner::OwnerRoute::OwnerStop;
  d.decision = std::string(stopClassName(stopClass));
  d.helperBootEpoch = epoch;
  d.request = owner::DecisionRequest{params.ownerGeneration, params.owner, params.sessionId};
  d.status = std::move(status);
  return verdict;
}

// The generation is not compared: a stop from the owner's process and session is its owner's.
bool ownedByRequester(const std::optional<owner::SlotOwner>& owner, const OwnerStopParams& params) {
  return owner && owner->sessionId == params.sessionId && owner->process == params.owner;
}

// Ends the owner's core (if any) and clears the owner once its end is confirmed.
Verdict stopOwnersCore(owner::CoreSlot::Hold& hold, const OwnerStopParams& params,
                       std::uint64_t epoch, const platform::Clock& clock,
                       platform::MonotonicTime deadline) {
  // With 200 ms spent, the 1400 ms left are used as they are; with 1550 ms spent, the 50 ms left
  // are raised to 300 ms, so the call may then run past the deadline.
  const auto budget = std::clamp<std::chrono::nanoseconds>(timeLeft(clock, deadline),
                                                           kOwnerStopEndFloor, kOwnerStopEndCap);
  auto record = hold.takeChildAndConfirm(budget);
  const bool ended = !record || record->exitConfirmed();
  // An owner kept after an unconfirmed exit can match again and repeat the stop. Clearing it would
  // leave a child that may still live without an owner, and the next request would get a mismatch.
  if (ended) hold.clearOwner();
  Verdict verdict = verdictFor(params, epoch, StopClass::Stop, ended ? "stopped" : "failed");
  if (!ended) verdict.decision.reason = std::string(kTerminateNotConfirmed);
  verdict.decision.terminations.stop = std::move(record);
  return verdict;
}

// Needs params.core to be set, as it is dereferenced unchecked; the caller comes here only after
// testing it.
Verdict reclaim(const OwnerStopParams& params, std::uint64_t epoch,
                const owner::CoreServices& services, platform::MonotonicTime deadline) {
  // There is no floor here: 100 ms spent leaves 1500 ms, cut to 1200 ms, while 700 ms spent leaves
  // 900 ms.
  const auto budget =
      std::min<std::chrono::nanoseconds>(timeLeft(services.clock, deadline), kReclaimBudgetCap);
  const TerminationDisposition disposition =
      owner::terminateVerifiedCore(services, *params.core, budget);
  // Starting from failure means a disposition not named below can never be reported as success.
  std::string status = "failed";
  if (disposition == TerminationDisposition::Terminated) status = "reclaimed";
  if (disposition == TerminationDisposition::NotFound) status = "notRunning";
  Verdict verdict = verdictFor(params, epoch, StopClass::Reclaim, std::move(status));
  verdict.decision.reason = std::string(owner::dispositionWireWord(disposition));
  // The slot was seen empty under a lock that is released by now, so the view is stated, not read
  // again.
  verdict.decision.slot = owner::EmptySlotView{};
  verdict.answerReason = verdict.decision.reason;
  return verdict;
}

}  // namespace

std::string_view stopClassName(StopClass stopClass) {
  switch (stopClass) {
    case StopClass::EpochMismatch:
      return "EpochMismatch";
    case StopClass::PeerRefusal:
      return "PeerRefusal";
    case StopClass::Stop:
      return "Stop";
    case StopClass::Mismatch:
      return "Mismatch";
    case StopClass::NotRunning:
      return "NotRunning";
    case StopClass::Reclaim:
      return "Reclaim";
  }
  return "Mismatch";
}

nlohmann::json decideOwnerStop(const OwnerStopParams& params, owner::CoreSlot& slot,
                               const owner::CoreServices& services, std::uint64_t helperBootEpoch,
                               const RequesterCheck& fromRequester) {
  // Taken before the slot lock, so time spent waiting for it shortens what is left for ending a
  // core.
  const auto deadline = services.clock.monotonicNow() + kOwnerStopDeadline;

  std::optional<Verdict> verdict;
  if (params.expectedHelperBootEpoch != helperBootEpoch) {
    verdict = verdictFor(params, helperBootEpoch, StopClass::EpochMismatch, "epochMismatch");
  } else if (!fromRequester(params.owner)) {
    verdict = verdictFor(params, helperBootEpoch, StopClass::PeerRefusal, "failed");
    verdict->decision.reason = std::string(kRequesterNotPeer);
    verdict->answerReason = verdict->decision.reason;
  } else {
    // The hold ends with this block, which frees the slot before the reclaim and the log write.
    owner::CoreSlot::Hold hold = slot.lock();
    // The decision reads the owner and whether a child lives, nothing else of a snapshot: the
    // owner's process is not opened (the requester's was, just now, by the peer check).
    const std::optional<owner::SlotOwner> slotOwner = hold.owner();
    const bool childAlive = hold.childAlive();
    // Whatever the stop achieves, the asking process's generation is retired.
    hold.recordGeneration(params.owner, params.ownerGeneration, owner::GenerationMark::Retired);
    // Must come before the next test, which would call any present owner a mismatch.
    if (ownedByRequester(slotOwner, params)) {
      verdict = stopOwnersCore(hold, params, helperBootEpoch, services.clock, deadline);
    } else if (slotOwner || childAlive) {
      verdict = verdictFor(params, helperBootEpoch, StopClass::Mismatch, "mismatch");
    } else if (!params.core) {
      verdict = verdictFor(params, helperBootEpoch, StopClass::NotRunning, "notRunning");
    }
    // Viewed after the stop, so the log shows what is left in the slot.
    if (verdict) verdict->decision.slot = hold.viewForLog();
  }
  // The reclaimed core is not the slot's: it is ended without the lock.
  if (!verdict) verdict = reclaim(params, helperBootEpoch, services, deadline);

  services.log(owner::decisionLine(verdict->decision));
  nlohmann::json body = {{"helperBootEpoch", helperBootEpoch},
                         {"status", verdict->decision.status}};
  if (verdict->answerReason) body["reason"] = *verdict->answerReason;
  return body;
}

nlohmann::json ownerStopTaskFailed(const owner::LogWriter& log, std::uint64_t helperBootEpoch) {
  log(owner::taskFailureLine(owner::OwnerRoute::OwnerStop));
  return owner::taskFailureAnswer(owner::OwnerRoute::OwnerStop, helperBootEpoch);
}

}  // namespace tavrune::hub
