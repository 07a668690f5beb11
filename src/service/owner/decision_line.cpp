#include "service/owner/decision_line.h"

#include "service/owner/json_values.h"

namespace tavrune::owner {

using nlohmann::json;

std::string_view ownerRouteName(OwnerRoute route) {
  // Any value other than OwnerStart is named owner-stop, and taskFailureStatus splits the same
  // way, so a third route needs its own case in both.
  return route == OwnerRoute::OwnerStart ? "owner-start" : "owner-stop";
}

std::string_view taskFailureStatus(OwnerRoute route) {
  return route == OwnerRoute::OwnerStart ? "failedSlotOccupied" : "failed";
}

json decisionJson(const Decision& decision) {
  // The JSON library keeps object keys sorted, so the order of these assignments does not affect
  // the text.
  json request = json::object();
  request["generation"] = decision.request.generation;
  request["ownerPid"] = decision.request.owner.pid;
  request["ownerStartTime"] = decision.request.owner.startTime;
  request["sessionPrefix"] = sessionPrefix(decision.request.sessionId);

  json terminations = json::object();
  terminations["identityUnavailable"] =
      terminationRecordJson(decision.terminations.identityUnavailable);
  terminations["stop"] = terminationRecordJson(decision.terminations.stop);
  terminations["takeover"] = terminationRecordJson(decision.terminations.takeover);

  json out = json::object();
  out["decision"] = decision.decision;
  out["helperBootEpoch"] = decision.helperBootEpoch;
  out["reason"] = decision.reason ? json(*decision.reason) : json(nullptr);
  out["request"] = std::move(request);
  out["route"] = ownerRouteName(decision.route);
  out["slot"] = slotViewJson(decision.slot);
  out["status"] = decision.status;
  out["terminations"] = std::move(terminations);
  return out;
}

std::string decisionLine(const Decision& decision) {
  return std::string(kDecisionLinePrefix) + compactJson(decisionJson(decision));
}

json taskFailureAnswer(OwnerRoute route, std::uint64_t helperBootEpoch) {
  json out = json::object();
  out["helperBootEpoch"] = helperBootEpoch;
  out["reason"] = kHelperTaskJoinFailed;
  out["status"] = taskFailureStatus(route);
  return out;
}

std::string taskFailureLine(OwnerRoute route) {
  // This tag differs from kDecisionLinePrefix, so a log search for the decision prefix does not
  // find this line.
  return "[ipc-out] [w4b] " + std::string(ownerRouteName(route)) +
         ": blocking task did not complete; answering " + std::string(taskFailureStatus(route));
}

}  // namespace tavrune::owner
