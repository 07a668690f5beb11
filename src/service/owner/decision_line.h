#pragma once
// The log and answer shapes that owner-start and owner-stop share.
//
// Decision line: "[ipc-out] [w4b-owner] " followed by the compact JSON of
//   {"decision":D,"helperBootEpoch":E,"reason":R or null,
//    "request":{"generation":G,"ownerPid":P,"ownerStartTime":T,"sessionPrefix":S},
//    "route":"owner-start" or "owner-stop","slot":SlotView,"status":X,
//    "terminations":{"identityUnavailable":R1,"stop":R2,"takeover":R3}}
// with S the first 8 code points of the request's session id and each termination a
// `TerminationRecord` JSON or null. Callers take the slot view under the slot lock and write the
// line after releasing it.
//
// Blocking-task failure (the task carrying an owner request ended without a result): the answer
// {"helperBootEpoch":E,"reason":"helperTaskJoinFailed","status":S} with S "failedSlotOccupied"
// for owner-start and "failed" for owner-stop, and the log line
// "[ipc-out] [w4b] {route}: blocking task did not complete; answering {status}".
//
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/owner/core_slot.h"
#include "service/owner/core_termination.h"
#include "service/owner/process_identity.h"

namespace tavrune::owner {

inline constexpr std::string_view kDecisionLinePrefix = "[ipc-out] [w4b-owner] ";
inline constexpr std::string_view kHelperTaskJoinFailed = "helperTaskJoinFailed";

enum class OwnerRoute { OwnerStart, OwnerStop };

// "owner-start" or "owner-stop".
[[nodiscard]] std::string_view ownerRouteName(OwnerRoute route);
// "failedSlotOccupied" (owner-start) or "failed" (owner-stop).
[[nodiscard]] std::string_view taskFailureStatus(OwnerRoute route);

struct DecisionRequest {
  std::uint64_t generation = 0;
  OwnerRef owner;         // written as ownerPid and ownerStartTime
  std::string sessionId;  // written as its prefix only
};

struct DecisionTerminations {
  std::optional<TerminationRecord> identityUnavailable;
  std::optional<TerminationRecord> stop;
  std::optional<TerminationRecord> takeover;
};

struct Decision {
  OwnerRoute route = OwnerRoute::OwnerStart;
  std::string decision;
  std::uint64_t helperBootEpoch = 0;
  std::optional<std::string> reason;
  DecisionRequest request;
  SlotView slot = NotExaminedView{};
  std::string status;
  DecisionTerminations terminations;
};

[[nodiscard]] nlohmann::json decisionJson(const Decision& decision);
// The whole log line.
[[nodiscard]] std::string decisionLine(const Decision& decision);

[[nodiscard]] nlohmann::json taskFailureAnswer(OwnerRoute route, std::uint64_t helperBootEpoch);
[[nodiscard]] std::string taskFailureLine(OwnerRoute route);

}  // namespace tavrune::owner
