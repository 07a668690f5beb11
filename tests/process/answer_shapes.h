#pragma once
// The answers the control API may give, as the end-to-end tests check them: each checker returns
// nothing for an answer of one of the shapes its route specifies, or a text saying what is wrong.
//
// Shapes: every owner-route answer is a JSON object with exactly the members of its status (and
// reason) and the expected boot epoch; the v1 answers are the empty body or one of their fixed
// texts; /ping and /logs are 200 with their content types, the admitted digest and at most 100
// log entries.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/process_harness.h"

namespace tavrune::testing {

inline const std::string kOwnerGuardRefusal =
    "helper: core slot is owned by another instance (W4-B owner protocol); refusing v1 request";

inline std::string digestMismatchText(const std::string& actual, const std::string& admitted) {
  return "The SHA256 hash of the program requesting execution is: " + actual +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         admitted + ".";
}

namespace detail {

inline std::set<std::string> memberNames(const nlohmann::json& value) {
  std::set<std::string> names;
  for (const auto& [name, member] : value.items())
    names.insert(name);
  return names;
}

inline std::optional<std::string> problem(const std::string& what, const std::string& answer) {
  return what + ": " + answer;
}

// The members an owner-route answer with `status` and `reason` has; nothing when that pair is not
// one the route gives.
inline std::optional<std::set<std::string>> ownerStartMembers(const std::string& status,
                                                              const nlohmann::json& reason) {
  const std::string why = reason.is_string() ? reason.get<std::string>() : "";
  if (status == "started") {
    return std::set<std::string>{"core", "helperBootEpoch", "idempotent", "sessionId", "status"};
  }
  if (status == "busy" || status == "epochMismatch") {
    return std::set<std::string>{"helperBootEpoch", "status"};
  }
  if (status == "staleRejected" && (reason.is_null() || why == "sameGenerationDifferentSession")) {
    return std::set<std::string>{"helperBootEpoch", "reason", "status"};
  }
  if (status != "failedSlotOccupied" && status != "failedSlotEmpty") return std::nullopt;
  if (why == "requesterNotAlive")
    return std::set<std::string>{"helperBootEpoch", "reason", "status"};
  if (why == "hashDeadlineExceeded" || why == "hashIoError" || why == "hashMismatch") {
    return std::set<std::string>{"actualSha256", "helperBootEpoch", "reason", "status"};
  }
  if (why == "helperTaskJoinFailed" && status == "failedSlotOccupied") {
    return std::set<std::string>{"helperBootEpoch", "reason", "status"};
  }
  static const std::map<std::string, std::string> kAfterSlot = {
      {"terminateNotConfirmed", "failedSlotOccupied"},
      {"notOurCore", "failedSlotOccupied"},
      {"unverifiable", "failedSlotOccupied"},
      {"exitNotConfirmed", "failedSlotOccupied"},
      {"spawnFailed", "failedSlotEmpty"},
      {"spawnIdentityUnavailable", ""}};
  const auto it = kAfterSlot.find(why);
  if (it == kAfterSlot.end() || (!it->second.empty() && it->second != status)) return std::nullopt;
  return std::set<std::string>{"error", "helperBootEpoch", "reason", "status"};
}

}  // namespace detail

// POST /owner-start, given the request's session id. A request that named a stale core may also
// carry "staleCoreDisposition" ("notExamined") beside a pre-slot refusal.
inline std::optional<std::string> ownerStartProblem(const nlohmann::json& answer,
                                                    std::uint64_t epoch, const std::string& session,
                                                    bool namedStaleCore) {
  if (!answer.is_object() || !answer.contains("status") || !answer["status"].is_string()) {
    return detail::problem("not an owner-start answer", answer.dump());
  }
  const std::string status = answer["status"];
  const nlohmann::json reason = answer.value("reason", nlohmann::json());
  auto members = detail::ownerStartMembers(status, reason);
  if (!members)
    return detail::problem("an owner-start status or reason not specified", answer.dump());
  const bool preSlot =
      reason.is_string() && (reason == "requesterNotAlive" || reason == "hashDeadlineExceeded" ||
                             reason == "hashIoError" || reason == "hashMismatch");
  if (preSlot && namedStaleCore) {
    members->insert("staleCoreDisposition");
    if (answer.value("staleCoreDisposition", "") != "notExamined") {
      return detail::problem("a stale core's disposition before the slot", answer.dump());
    }
  }
  if (detail::memberNames(answer) != *members) {
    return detail::problem("owner-start members", answer.dump());
  }
  if (answer["helperBootEpoch"] != epoch) return detail::problem("boot epoch", answer.dump());
  if (status == "started") {
    const auto& core = answer["core"];
    if (!core.is_object() ||
        detail::memberNames(core) != std::set<std::string>{"canonicalPath", "pid", "startTime"} ||
        !core["pid"].is_number_unsigned() || !core["startTime"].is_number_unsigned() ||
        !core["canonicalPath"].is_string() || !answer["idempotent"].is_boolean()) {
      return detail::problem("started core identity", answer.dump());
    }
    if (answer["sessionId"] != session) return detail::problem("started session", answer.dump());
  }
  return std::nullopt;
}

// POST /owner-stop.
inline std::optional<std::string> ownerStopProblem(const nlohmann::json& answer,
                                                   std::uint64_t epoch) {
  if (!answer.is_object() || !answer.contains("status") || !answer["status"].is_string()) {
    return detail::problem("not an owner-stop answer", answer.dump());
  }
  const std::string status = answer["status"];
  const std::set<std::string> names = detail::memberNames(answer);
  const std::set<std::string> plain = {"helperBootEpoch", "status"};
  const std::set<std::string> withReason = {"helperBootEpoch", "reason", "status"};
  bool valid = false;
  if (names == plain) {
    valid = status == "stopped" || status == "failed" || status == "mismatch" ||
            status == "notRunning" || status == "epochMismatch";
  } else if (names == withReason && answer["reason"].is_string()) {
    const std::string reason = answer["reason"];
    valid =
        (status == "reclaimed" && reason == "reclaimed") ||
        (status == "notRunning" && reason == "notFound") ||
        (status == "failed" && (reason == "notOurCore" || reason == "unverifiable" ||
                                reason == "exitNotConfirmed" || reason == "helperTaskJoinFailed"));
  }
  if (!valid) return detail::problem("an owner-stop answer not specified", answer.dump());
  if (answer["helperBootEpoch"] != epoch) return detail::problem("boot epoch", answer.dump());
  return std::nullopt;
}

// POST /start of the admitted core (`admittedPath`) or of another file, by the body alone.
inline std::optional<std::string> v1StartProblem(const std::string& body, bool admittedPath,
                                                 const std::string& otherDigest,
                                                 const std::string& admitted) {
  if (admittedPath) {
    if (body.empty() || body == kOwnerGuardRefusal) return std::nullopt;
  } else if (body == digestMismatchText(otherDigest, admitted)) {
    return std::nullopt;
  }
  return detail::problem("a /start answer not specified", body);
}

inline std::optional<std::string> v1StopProblem(const std::string& body) {
  if (body.empty() || body == kOwnerGuardRefusal) return std::nullopt;
  return detail::problem("a /stop answer not specified", body);
}

inline std::optional<std::string> pingProblem(const HttpAnswer& answer, std::uint64_t epoch,
                                              const std::string& admitted) {
  if (answer.status != 200 || answer.body != admitted) {
    return detail::problem("/ping status or digest", answer.body);
  }
  const auto header = [&](const std::string& name) {
    const auto it = answer.headers.find(name);
    return it == answer.headers.end() ? std::string("<none>") : it->second;
  };
  if (header("content-type") != "text/plain; charset=utf-8" ||
      header("x-pelorin-helper-owner-protocol") != "1" ||
      header("x-pelorin-helper-boot-epoch") != std::to_string(epoch)) {
    return detail::problem("/ping headers", header("x-pelorin-helper-boot-epoch"));
  }
  return std::nullopt;
}

// The entries of a /logs body: each ends with "\n", and consecutive ones are joined by "\n".
inline std::vector<std::string> logEntries(const std::string& body) {
  std::vector<std::string> entries;
  std::size_t from = 0;
  while (from < body.size()) {
    const std::size_t end = body.find('\n', from);
    if (end == std::string::npos) {
      entries.push_back(body.substr(from));
      break;
    }
    entries.push_back(body.substr(from, end - from));
    from = end + 2;  // the entry's own line feed and the joining one
  }
  return entries;
}

inline std::optional<std::string> logsProblem(const HttpAnswer& answer) {
  const auto it = answer.headers.find("content-type");
  if (answer.status != 200 || it == answer.headers.end() || it->second != "text/plain") {
    return detail::problem("/logs status or content type", std::to_string(answer.status));
  }
  if (!answer.body.empty() && answer.body.back() != '\n') {
    return detail::problem("/logs body does not end with a line feed", answer.body);
  }
  const auto entries = logEntries(answer.body);
  if (entries.size() > 100) {
    return detail::problem("/logs holds more than 100 entries", std::to_string(entries.size()));
  }
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    // Joined entries: every line feed but the last is followed by an empty line.
    if (answer.body.find(entries[i] + "\n\n") == std::string::npos) {
      return detail::problem("/logs entries are not joined by an empty line", entries[i]);
    }
  }
  return std::nullopt;
}

// GET /pipe-probe: one JSON object with exactly these members in this order.
inline std::optional<std::string> pipeProbeProblem(const HttpAnswer& answer) {
  static const std::vector<std::string> kOrder = {
      "ok",          "listener_ok", "client_connect_ok", "roundtrip_ok", "timed_out",
      "error_layer", "error",       "pipe_name"};
  const auto value = nlohmann::ordered_json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || !value.is_object()) {
    return detail::problem("/pipe-probe status or body", answer.body);
  }
  std::vector<std::string> names;
  for (const auto& [name, member] : value.items())
    names.push_back(name);
  if (names != kOrder) return detail::problem("/pipe-probe members", answer.body);
  return std::nullopt;
}

}  // namespace tavrune::testing
