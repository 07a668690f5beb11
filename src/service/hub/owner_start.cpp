#include "service/hub/owner_start.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/utf8.h"
#include "service/hub/start_class.h"
#include "service/owner/core_identity.h"
#include "service/owner/core_launch.h"
#include "service/owner/core_termination.h"
#include "service/owner/decision_line.h"
#include "service/owner/process_identity.h"

namespace tavrune::hub {
namespace {

using nlohmann::json;
using owner::TerminationDisposition;

constexpr std::string_view kStatusStarted = "started";
constexpr std::string_view kStatusOccupied = "failedSlotOccupied";
constexpr std::string_view kStatusEmpty = "failedSlotEmpty";
constexpr std::string_view kSpawnIdentityUnavailable = "spawnIdentityUnavailable";

// The classes whose action can end in a launch. Only when the first look gives one of these is the
// stale core terminated, so a request that is refused or already served does not kill anything.
bool replacesSlot(StartClass c) {
  return c == StartClass::Spawn || c == StartClass::TakeOver || c == StartClass::ReplaceV1;
}

// The reason a stale core that could not be removed gives; nothing when it is out of the way.
std::optional<std::string_view> staleCoreObstacle(
    const std::optional<TerminationDisposition>& disposition) {
  // Empty when the first look chose a class that replaces nothing but the second look chose one
  // that does: no termination was tried, so the stale core may still be running and the launch
  // must not go ahead.
  if (!disposition) return "unverifiable";  // never examined
  if (*disposition == TerminationDisposition::Terminated ||
      *disposition == TerminationDisposition::NotFound) {
    return std::nullopt;
  }
  return dispositionWireWord(*disposition);
}

// The answer of a decision that got past the pre-slot checks, before it is logged.
struct SlotAnswer {
  json body;
  // Also steers the logging: an answer whose status is "started" is returned without a decision
  // line.
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> errorLine;  // a failedSlotEmpty answer's error text
};

class OwnerStartDecision {
 public:
  OwnerStartDecision(const OwnerStartParams& params, owner::CoreSlot& slot,
                     const owner::CoreServices& services, std::uint64_t epoch,
                     const RequesterCheck& fromRequester)
      : params_(params),
        slot_(slot),
        services_(services),
        epoch_(epoch),
        fromRequester_(fromRequester),
        deadline_(services.clock.monotonicNow() + kOwnerStartDeadline) {}

  json run() {
    if (params_.expectedHelperBootEpoch != epoch_) return epochMismatch();
    // The pre-slot checks: each refusal looks at the slot once and changes nothing.
    if (!fromRequester_(params_.owner)) {
      return preSlotRefusal(kRequesterNotPeer, "", PreSlotLabel::PeerRefusal);
    }
    if (owner::processLiveness(services_.processes, params_.owner) !=
        owner::ProcessLiveness::Alive) {
      return preSlotRefusal("requesterNotAlive", std::nullopt);
    }

    // Held from before the digest until process creation has returned: what runs is what was
    // hashed.
    // A file that others can change, or that is not on the machine's own disks, is not even
    // opened: neither its digest nor its length is read.
    auto held = services_.processes.holdExecutable(params_.path);
    if (!held) {
      if (platform::untrustedFolderOf(held.error())) {
        return preSlotRefusal("coreLocationUntrusted", "");
      }
      return preSlotRefusal("hashIoError", "");
    }
    std::unique_ptr<platform::HeldExecutable> executable = std::move(held).value();
    const auto digest =
        services_.digests.digestHeldWithin(*executable, budget(kOwnerStartDigestBudget));
    if (std::holds_alternative<owner::DigestTimedOut>(digest)) {
      log(std::string(kHashBudgetLine));
      return preSlotRefusal("hashDeadlineExceeded", "");
    }
    if (std::holds_alternative<owner::DigestFailed>(digest)) {
      return preSlotRefusal("hashIoError", "");
    }
    const auto& hex = std::get<owner::DigestText>(digest).hex;
    if (hex != services_.admittedDigest) {
      // Another file's digest is told only when its caller could have read the file himself.
      if (!owner::mayReportDigest(*executable)) return preSlotRefusal("hashIoError", "");
      return preSlotRefusal("hashMismatch", hex);
    }

    return decideOnSlot(std::move(executable));
  }

 private:
  std::chrono::nanoseconds budget(std::chrono::nanoseconds cap) const {
    // With 2 s left before the deadline and a cap of 5 s a step gets 2 s; with 8 s left it gets 5
    // s. Time used by an early step is therefore missing from later ones.
    return std::min(platform::timeLeft(services_.clock, deadline_), cap);
  }

  void log(const std::string& line) { services_.log(line); }

  owner::Decision decision(std::string label, std::string status, std::optional<std::string> reason,
                           owner::SlotView view) const {
    // Fills the fields that all decision lines here share. Terminations are left out, because only
    // a decision that reached the slot has them; decideOnSlot adds them afterwards.
    owner::Decision d;
    d.route = owner::OwnerRoute::OwnerStart;
    d.decision = std::move(label);
    d.helperBootEpoch = epoch_;
    d.reason = std::move(reason);
    d.request = owner::DecisionRequest{params_.ownerGeneration, params_.owner, params_.sessionId};
    d.slot = std::move(view);
    d.status = std::move(status);
    return d;
  }

  json epochMismatch() {
    json body = json::object();
    body["helperBootEpoch"] = epoch_;
    body["status"] = "epochMismatch";
    log(owner::decisionLine(
        decision("EpochMismatch", "epochMismatch", std::nullopt, owner::NotExaminedView{})));
    return body;
  }

  // A refusal by the peer check is logged without the slot: the request is not the named owner's.
  enum class PreSlotLabel { PreSlotRefusal, PeerRefusal };

  // `actualSha256` is given for the digest reasons and the peer refusal only.
  json preSlotRefusal(std::string_view reason, std::optional<std::string> actualSha256,
                      PreSlotLabel label = PreSlotLabel::PreSlotRefusal) {
    bool childAlive = false;
    owner::SlotView view;
    {
      // Held just long enough to read the slot; the hold ends with this block, so the log line is
      // written without the lock.
      owner::CoreSlot::Hold hold = slot_.lock();
      childAlive = hold.snapshotFor(params_.owner).childAlive;
      view = hold.viewForLog();
    }
    // A named stale core counts as occupying the slot even if no child is alive, because it has
    // not been examined at this point. Without a stale core and without a live child the status is
    // failedSlotEmpty.
    const std::string status(childAlive || params_.staleCore ? kStatusOccupied : kStatusEmpty);
    json body = json::object();
    // Only nullopt leaves the member out, as for requesterNotAlive.
    if (actualSha256) body["actualSha256"] = *actualSha256;
    body["helperBootEpoch"] = epoch_;
    body["reason"] = reason;
    if (params_.staleCore) body["staleCoreDisposition"] = "notExamined";
    body["status"] = status;
    if (label == PreSlotLabel::PeerRefusal) {
      log(owner::decisionLine(
          decision("PeerRefusal", status, std::string(reason), owner::NotExaminedView{})));
    } else {
      log(owner::decisionLine(
          decision("PreSlotRefusal", status, std::string(reason), std::move(view))));
    }
    return body;
  }

  json failureBody(std::string_view status, std::string_view reason,
                   const std::optional<std::string>& error) const {
    json body = json::object();
    body["error"] = error ? json(*error) : json(nullptr);
    body["helperBootEpoch"] = epoch_;
    body["reason"] = reason;
    body["status"] = status;
    return body;
  }

  SlotAnswer failure(std::string_view status, std::string_view reason,
                     std::optional<std::string> error) const {
    SlotAnswer answer{failureBody(status, reason, error), std::string(status), std::string(reason),
                      std::nullopt};
    // The body already has its own copy of the error, so the text can be moved here. A
    // failedSlotOccupied answer carries its error in the body only and gets no separate log line.
    if (status == kStatusEmpty) answer.errorLine = std::move(error);
    return answer;
  }

  // What a "started" answer reports: the core this request launched now, or the one it had
  // started before (the answer is then idempotent).
  enum class StartedCore { LaunchedNow, AlreadyRunning };

  json startedBody(const owner::CoreIdentity& core, StartedCore started) const {
    json body = json::object();
    body["core"] = owner::coreIdentityJson(core);
    body["helperBootEpoch"] = epoch_;
    body["idempotent"] = started == StartedCore::AlreadyRunning;
    body["sessionId"] = params_.sessionId;
    body["status"] = kStatusStarted;
    return body;
  }

  // The held file's own final path: the file that was hashed and will run, not whatever the
  // path text names by now.
  std::string canonicalPath(platform::HeldExecutable& executable) const {
    auto final = executable.finalPath();
    // The request's path text is the fallback when the final path cannot be read or is not valid
    // UTF-8.
    if (final && platform::isValidUtf8(final.value())) return std::move(final).value();
    return params_.path;
  }

  json decideOnSlot(std::unique_ptr<platform::HeldExecutable> executable) {
    // First look: classify and raise the requester's maxSeen.
    StartClass first = StartClass::StaleRejected;
    {
      owner::CoreSlot::Hold hold = slot_.lock();
      first = classifyStart(hold.snapshotFor(params_.owner), params_);
      // Recorded whatever the class is, and only after the snapshot for the first look was taken.
      // The second look takes its snapshot with this mark already in place.
      hold.recordGeneration(params_.owner, params_.ownerGeneration, owner::GenerationMark::Seen);
    }

    // Between the looks, without the slot lock, and only when this request would replace the slot.
    std::optional<TerminationDisposition> staleDisposition;
    // Runs between the two holds, because the termination can take up to kStaleCoreBudget and
    // would otherwise keep other requests from the slot all that time.
    if (params_.staleCore && replacesSlot(first)) {
      staleDisposition =
          owner::terminateVerifiedCore(services_, *params_.staleCore, budget(kStaleCoreBudget));
    }

    owner::DecisionTerminations terminations;
    SlotAnswer answer;
    StartClass second = StartClass::StaleRejected;
    owner::SlotView view;
    // Second look: only its class counts; the slot stays locked until the answer is built.
    {
      owner::CoreSlot::Hold hold = slot_.lock();
      // The slot may have changed while it was unlocked, for instance because another request
      // started a core, so the first class is not reused. This second class alone selects the
      // action and the label in the log.
      second = classifyStart(hold.snapshotFor(params_.owner), params_);
      const std::string canonical = canonicalPath(*executable);
      answer = actOn(second, hold, *executable, canonical, staleDisposition, terminations);
      // A launch, if there was one, has returned by now, so the file no longer needs to be held.
      executable.reset();
      if (answer.status == kStatusStarted) return std::move(answer.body);
      // Read after the action and under the same hold, so the logged view shows the slot as this
      // decision left it.
      view = hold.viewForLog();
    }

    // Every answer but "started" is logged, once the lock is released.
    if (answer.errorLine) log(*answer.errorLine);
    owner::Decision d = decision(std::string(startClassLabel(second)), answer.status, answer.reason,
                                 std::move(view));
    d.terminations = std::move(terminations);
    log(owner::decisionLine(d));
    return std::move(answer.body);
  }

  // Step of the second look, under the slot lock.
  SlotAnswer actOn(StartClass c, owner::CoreSlot::Hold& hold, platform::HeldExecutable& executable,
                   const std::string& canonical,
                   const std::optional<TerminationDisposition>& staleDisposition,
                   owner::DecisionTerminations& terminations) {
    switch (c) {
      case StartClass::StaleRejected:
        return staleRejected(std::nullopt);
      case StartClass::StructuralReject:
        return staleRejected("sameGenerationDifferentSession");
      case StartClass::Busy: {
        json body = json::object();
        body["helperBootEpoch"] = epoch_;
        body["status"] = "busy";
        return SlotAnswer{std::move(body), "busy", std::nullopt, std::nullopt};
      }
      case StartClass::IdempotentCurrent:
        // Relies on this class being given only when the slot has an owner: owner() is
        // dereferenced without a test. The class and the owner are read under the same hold, so
        // they belong together.
        return SlotAnswer{startedBody(hold.owner()->core, StartedCore::AlreadyRunning),
                          std::string(kStatusStarted), std::nullopt, std::nullopt};
      case StartClass::TakeOver:
      case StartClass::ReplaceV1:
        if (hold.hasChild()) {
          terminations.takeover = hold.takeChildAndConfirm(budget(kTakeoverBudget));
          // The old child's exit must be confirmed before a new one is launched, or two cores
          // could run at once. A record without that confirmation ends the request as occupied;
          // the record stays in terminations for the decision line.
          if (terminations.takeover && !terminations.takeover->exitConfirmed()) {
            return failure(kStatusOccupied, "terminateNotConfirmed", std::nullopt);
          }
        }
        return spawn(hold, executable, canonical, staleDisposition, terminations);
      case StartClass::Spawn:
        return spawn(hold, executable, canonical, staleDisposition, terminations);
    }
    // Reached only by a value that none of the cases handles; it is refused and nothing is
    // launched.
    return staleRejected(std::nullopt);
  }

  SlotAnswer staleRejected(std::optional<std::string> reason) const {
    json body = json::object();
    body["helperBootEpoch"] = epoch_;
    body["reason"] = reason ? json(*reason) : json(nullptr);
    body["status"] = "staleRejected";
    return SlotAnswer{std::move(body), "staleRejected", std::move(reason), std::nullopt};
  }

  // Launches the core and brings the slot in line with the outcome. A launch with a known identity
  // installs child and owner; a failed launch, or a child that is already gone, installs nothing
  // and answers failedSlotEmpty; a running child without an identity is installed without an owner
  // and answers failedSlotOccupied.
  SlotAnswer spawn(owner::CoreSlot::Hold& hold, platform::HeldExecutable& executable,
                   const std::string& canonical,
                   const std::optional<TerminationDisposition>& staleDisposition,
                   owner::DecisionTerminations& terminations) {
    if (params_.staleCore) {
      if (const auto obstacle = staleCoreObstacle(staleDisposition)) {
        // Nothing was launched, but a takeover may just have emptied the slot, and then the old
        // owner must not stay recorded for a child that is gone.
        retireDisplacedOwner(hold, SlotChild::Unchanged);
        return failure(kStatusOccupied, *obstacle, std::nullopt);
      }
    }
    owner::LaunchOutcome outcome = owner::launchOwnedCore(
        services_, executable,
        owner::LaunchRequest{params_.owner, deadline_, params_.path, params_.arg, canonical});

    if (auto* launched = std::get_if<owner::Launched>(&outcome)) {
      hold.installChild(std::move(launched->child));
      // Must come before setOwner. In the other order it would clear the new owner and retire the
      // generation that was just started.
      retireDisplacedOwner(hold, SlotChild::NewlyInstalled);
      hold.setOwner(owner::SlotOwner{params_.sessionId, launched->identity, params_.owner,
                                     params_.ownerGeneration});
      return SlotAnswer{startedBody(launched->identity, StartedCore::LaunchedNow),
                        std::string(kStatusStarted), std::nullopt, std::nullopt};
    }
    if (auto* notLaunched = std::get_if<owner::NotLaunched>(&outcome)) {
      retireDisplacedOwner(hold, SlotChild::Unchanged);
      return failure(kStatusEmpty, "spawnFailed", std::move(notLaunched->detail));
    }
    if (auto* gone = std::get_if<owner::IdentityUnavailableGone>(&outcome)) {
      terminations.identityUnavailable = std::move(gone->record);
      retireDisplacedOwner(hold, SlotChild::Unchanged);
      return failure(kStatusEmpty, kSpawnIdentityUnavailable,
                     std::string(kSpawnIdentityUnavailable));
    }
    auto& running = std::get<owner::IdentityUnavailableRunning>(outcome);
    terminations.identityUnavailable = std::move(running.record);
    // The process runs although its identity could not be read, so the slot keeps the child and
    // the next request finds the slot taken. No owner is set, because a slot owner needs that
    // identity.
    hold.installChild(std::move(running.child));
    retireDisplacedOwner(hold, SlotChild::NewlyInstalled);
    return failure(kStatusOccupied, kSpawnIdentityUnavailable,
                   std::string(kSpawnIdentityUnavailable));
  }

  // Whether the step before `retireDisplacedOwner` put a newly launched child in the slot.
  enum class SlotChild { NewlyInstalled, Unchanged };

  // The owner that was in the slot gives way once the slot holds a newly installed child or no
  // child at all; its generation is retired.
  static void retireDisplacedOwner(owner::CoreSlot::Hold& hold, SlotChild child) {
    // A child that was there before this step still belongs to the recorded owner, so that owner
    // stays.
    if (child == SlotChild::Unchanged && hold.hasChild()) return;
    const auto displaced = hold.owner();
    if (!displaced) return;
    // Copied before clearOwner, because the process and generation are still needed for the
    // Retired mark below.
    const owner::SlotOwner previous = *displaced;
    hold.clearOwner();
    hold.recordGeneration(previous.process, previous.generation, owner::GenerationMark::Retired);
  }

  const OwnerStartParams& params_;
  owner::CoreSlot& slot_;
  const owner::CoreServices& services_;
  const std::uint64_t epoch_;
  const RequesterCheck& fromRequester_;
  // Set once, when the decision is built inside its task, so time a request spent waiting for that
  // task to begin does not count against it.
  const platform::MonotonicTime deadline_;
};

}  // namespace

json decideOwnerStart(const OwnerStartParams& params, owner::CoreSlot& slot,
                      const owner::CoreServices& services, std::uint64_t helperBootEpoch,
                      const RequesterCheck& fromRequester) {
  return OwnerStartDecision(params, slot, services, helperBootEpoch, fromRequester).run();
}

// Stands in for the answer of a decision that ended without a result. It writes the log line and
// builds the body from the epoch alone; the slot is neither read nor changed here.
json ownerStartTaskFailed(const owner::LogWriter& log, std::uint64_t helperBootEpoch) {
  log(owner::taskFailureLine(owner::OwnerRoute::OwnerStart));
  return owner::taskFailureAnswer(owner::OwnerRoute::OwnerStart, helperBootEpoch);
}

}  // namespace tavrune::hub
